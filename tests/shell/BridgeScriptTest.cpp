#include "shell/Assets.h"

#include "TempDir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

using nlohmann::json;
using namespace orvessa;

namespace {

// A stand-in for the web view: a window that is the global object, a fetch that names what it was asked for, and a
// backend whose post records the message and answers with the reply the case set.
constexpr const char* kPrelude = R"JS(
globalThis.window = globalThis;
globalThis.location = { href: 'orvessa://app/index.html' };
globalThis.posted = [];
globalThis.nextReply = 'rnull';
globalThis.fetch = (url) => Promise.resolve({
  json: () => Promise.resolve({ fetched: url }),
  arrayBuffer: () => Promise.resolve({ bytesOf: url }),
});
globalThis.testPost = (message) => {
  posted.push(message);
  const reply = nextReply;
  return reply instanceof Error ? Promise.reject(reply) : Promise.resolve(reply);
};
)JS";

// Runs the cases after the bridge script and prints their results as one JSON object.
constexpr const char* kCases = R"JS(
(async () => {
  const out = {};
  const settle = (p) => p.then((v) => ({ value: v }), (e) => ({ rejected: e, type: typeof e }));
  const d = Object.getOwnPropertyDescriptor(window, '__ORVESSA__');
  out.descriptor = { writable: d.writable, configurable: d.configurable, enumerable: d.enumerable,
                     frozen: Object.isFrozen(d.value), keys: Object.keys(d.value) };
  const bridge = window.__ORVESSA__;
  // Whatever the page replaces after the start is not what the bridge uses.
  globalThis.testPost = () => Promise.resolve('rnull');
  globalThis.fetch = () => Promise.reject('replaced fetch');
  JSON.parse = () => 'replaced parse';
  try { window.__ORVESSA__ = {}; } catch (e) {}
  try { bridge.invoke = null; } catch (e) {}
  out.kept = window.__ORVESSA__ === bridge && typeof bridge.invoke === 'function';

  nextReply = 'r{"n":[1,"二"]}';
  out.result = await settle(bridge.invoke('get_meters', { params: { page: 1 } }));
  out.message = posted.pop();
  out.noArgs = (await settle(bridge.invoke('get_app_version')), posted.pop());
  out.nullArgs = (await settle(bridge.invoke(5, null)), posted.pop());
  nextReply = 'e查询失败: disk I/O error';
  out.failure = await settle(bridge.invoke('get_meters', {}));
  nextReply = 'jabc123';
  out.largeJson = await settle(bridge.invoke('get_meters', {}));
  nextReply = 'bdef456';
  out.bytes = await settle(bridge.invoke('shell.read_file', { path: '/x' }));
  nextReply = new Error('handler gone');
  out.postFailed = await settle(bridge.invoke('get_app_version'));
  const before = posted.length;
  out.unsendable = await settle(bridge.invoke('add_meter', { data: { n: 1n } }));
  out.unsendablePosted = posted.length - before;
  console.log(JSON.stringify(out));
})();
)JS";

// Standard error is merged into the output, so a script that throws leaves its message where JSON
// was expected, and the failed assertion prints it.
std::string runInNode(const std::filesystem::path& file) {
    const std::string command = "node " + file.string() + " 2>&1";
    // The pointer closes the pipe with pclose on leaving the function, and does not call it when
    // popen gave null; the loop then never starts and the result is empty.
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), &pclose);
    std::string output;
    char buffer[4096];
    // fgets takes at most 4095 characters at a time, so a longer line arrives in pieces that are
    // joined here.
    while (pipe && std::fgets(buffer, sizeof buffer, pipe.get()))
        output += buffer;
    return output;
}

TEST(BridgeScript, DefinesTheFrozenBridgeOverTheBackendsPost) {
    if (std::system("node --version > /dev/null 2>&1") != 0) GTEST_SKIP() << "node is not installed";
    const TempDir dir;
    const std::filesystem::path file = dir.path / "bridge.js";
    // The stream is a temporary, so the file is flushed and closed before node opens it.
    std::ofstream(file) << kPrelude << shell::bridgeScript("globalThis.testPost") << kCases;
    const std::string output = runInNode(file);
    json out;
    ASSERT_NO_THROW(out = json::parse(output)) << output;

    EXPECT_EQ(out["descriptor"], json::parse(R"({"writable":false,"configurable":false,"enumerable":false,
                                                  "frozen":true,"keys":["invoke"]})"));
    // The cases try to overwrite both the global and its invoke. Such assignments may throw or be
    // ignored depending on strict mode, so the proof is that both are unchanged afterwards.
    EXPECT_EQ(out["kept"], true);
    EXPECT_EQ(out["result"], json::parse(R"({"value":{"n":[1,"二"]}})"));
    // The message is compared as text, so the order of the keys, name before args, is part of what
    // is checked.
    EXPECT_EQ(out["message"], R"({"name":"get_meters","args":{"params":{"page":1}}})");
    EXPECT_EQ(out["noArgs"], R"({"name":"get_app_version","args":{}})");
    // Null arguments become an empty object just as absent ones do, and the number 5 is sent as
    // the string "5".
    EXPECT_EQ(out["nullArgs"], R"({"name":"5","args":{}})");
    // A rejection is the message itself, a string.
    EXPECT_EQ(out["failure"], json::parse(R"({"rejected":"查询失败: disk I/O error","type":"string"})"));
    EXPECT_EQ(out["largeJson"], json::parse(R"({"value":{"fetched":"orvessa://app/__bridge__/abc123"}})"));
    EXPECT_EQ(out["bytes"], json::parse(R"({"value":{"bytesOf":"orvessa://app/__bridge__/def456"}})"));
    EXPECT_EQ(out["postFailed"], json::parse(R"({"rejected":"handler gone","type":"string"})"));
    EXPECT_EQ(out["unsendable"]["type"], "string");
    // JSON.stringify throws on the BigInt 1n. The tail of the message is the engine's wording, so
    // only the start is compared.
    EXPECT_EQ(out["unsendable"]["rejected"].get<std::string>().rfind("参数无法转换为 JSON: ", 0), 0u);
    // The failure comes before anything is posted, so the backend never sees the call.
    EXPECT_EQ(out["unsendablePosted"], 0);
}

TEST(BridgeScript, IsRunByTheShellNeverServedToThePage) {
    // A leading slash, none, and a place under the assets folder: none of the spellings may find
    // the script.
    for (const char* path : {"/host/bridge.js", "host/bridge.js", "/assets/js/host/bridge.js"}) {
        EXPECT_FALSE(shell::findAsset(path).has_value()) << path;
    }
}

} // namespace
