/*
 * Sends page messages as JSON text through a windowless shell to a command table over an in-memory
 * ledger, and compares the replies, where r starts a result and e an error. Some commands are
 * answered during the call. Others finish on a worker and reach the replies only when the test
 * pumps the loop, so a comparison made without pumping also proves that the answer was immediate.
 * What the desktop would do, such as printing or starting at login, is recorded by the shell and
 * read from there.
 */
#include "shell/CommandBinding.h"
#include "shell/LabelPrinting.h"

#include "LoopShell.h"

#include "../core/SampleMeter.h"
#include "core/Commands.h"
#include "core/Startup.h"
#include "core/db/DbState.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>

using namespace orvessa;
using namespace std::chrono_literals;
using test::LoopShell;

namespace {

// Members are built from top to bottom, the table on the state, and destroyed in reverse, so the
// shell goes before the table bound to it and the ledger goes last.
class CommandBinding : public testing::Test {
protected:
    // The name ":memory:" stands for no file, and each test has its own fixture, so every case
    // begins with an empty ledger.
    DbState state{initDatabase(":memory:", "246810")};
    CommandTable table{state, AppSettings{"246810", "7.8.9", "127.0.0.1:1"}};
    LoopShell shell;

    void SetUp() override { shell::bindCommands(shell, table); }
};

TEST_F(CommandBinding, EventLoopCommandIsAnsweredDuringTheCall) {
    shell.call(R"({"name":"get_app_version","args":{}})");
    // The result is JSON after the r, hence the quotes around the version.
    EXPECT_EQ(shell.replies, std::vector<std::string>{R"(r"7.8.9")"});
}

TEST_F(CommandBinding, TheFirstCallIsToldOnceBeforeItIsServed) {
    std::vector<std::size_t> repliesSeen; // replies there were when told
    shell.onFirstCall([&] { repliesSeen.push_back(shell.replies.size()); });
    shell.call(R"({"name":"get_app_version","args":{}})");
    shell.call("not json");
    // One entry shows that the second call did not tell again, and its value 0 that the first call
    // had no reply yet.
    EXPECT_EQ(repliesSeen, std::vector<std::size_t>{0});
    // A message that is no JSON still gets a reply, so the page is not left waiting.
    EXPECT_EQ(shell.replies.size(), 2u);
}

TEST_F(CommandBinding, NameOutsideTheTableIsRejectedByTheShell) {
    shell.call(R"({"name":"Get_app_version","args":{}})");
    // Names are matched with their case: the capital G alone makes this one unknown.
    EXPECT_EQ(shell.replies, std::vector<std::string>{"e未找到命令: Get_app_version"});
}

TEST_F(CommandBinding, ArgumentErrorOfTheTableReachesThePage) {
    shell.call(R"({"name":"get_meter","args":{"id":"5"}})");
    ASSERT_EQ(shell.replies.size(), 1u);
    EXPECT_EQ(shell.replies[0].front(), 'e');
    // Only the argument's name is looked for, which leaves the wording of the table's message
    // free.
    EXPECT_NE(shell.replies[0].find("id"), std::string::npos) << shell.replies[0];
}

TEST_F(CommandBinding, BackgroundCommandIsAnsweredThroughTheLoop) {
    // No path: the table's own argument check answers, from the worker, by way of dispatch.
    shell.call(R"({"name":"import_meters_file","args":{}})");
    // Even if the worker has already finished, its reply sits in the queue until the test pumps.
    EXPECT_TRUE(shell.replies.empty());
    ASSERT_TRUE(shell.pumpUntil(1));
    EXPECT_EQ(shell.replies[0].front(), 'e');
    EXPECT_NE(shell.replies[0].find("path"), std::string::npos) << shell.replies[0];
}

// A long message is parsed off the event loop and served as a short one is; a long one that is no JSON is refused
// with the same words.
TEST_F(CommandBinding, ALongMessageIsParsedAsideAndServedAlike) {
    // Trailing spaces are allowed in JSON, so the padding takes a message over the limit without
    // changing its meaning.
    const std::string padding(shell::Shell::kParseAsideBytes, ' ');
    shell.call(R"({"name":"get_app_version","args":{}})" + padding);
    EXPECT_TRUE(shell.replies.empty()) << "parsed on the event loop";
    ASSERT_TRUE(shell.pumpUntil(1));
    EXPECT_EQ(shell.replies[0], R"(r"7.8.9")");

    nlohmann::json records = nlohmann::json::array();
    // Grows the array until it alone reaches the limit. The codes L-0, L-1 and so on differ, so no
    // record repeats another.
    while (records.dump().size() < shell::Shell::kParseAsideBytes)
        records.push_back(test::meter("L-" + std::to_string(records.size())));
    shell.call(nlohmann::json{{"name", "import_meters"}, {"args", {{"dataList", records}}}}.dump());
    shell.call("{" + padding);
    shell.call(R"({"args":{}})" + padding);
    // Four counts the first reply, which is still in the list.
    ASSERT_TRUE(shell.pumpUntil(4));
    // The three are parsed side by side: their replies come in any order.
    const std::vector<std::string> rest(shell.replies.begin() + 1, shell.replies.end());
    // Compares only the start of a reply, because the message for invalid JSON ends with the
    // parser's own detail.
    const auto has = [&](const std::string& start) {
        return std::any_of(rest.begin(), rest.end(), [&](const std::string& r) { return r.rfind(start, 0) == 0; });
    };
    EXPECT_TRUE(has("e调用格式错误: 缺少命令名"));
    EXPECT_TRUE(has("e调用格式错误: 消息不是有效的 JSON: "));
    // The import answers with two numbers: all the records in the first and 0 in the second.
    EXPECT_TRUE(has("r[" + std::to_string(records.size()) + ",0]"));
}

TEST_F(CommandBinding, CallsOfOneBackgroundCommandShareARunOnlyWithTheSameArguments) {
    for (const char* code : {"A-1", "B-2"})
        ASSERT_TRUE(table.call("add_meter", {{"data", test::meter(code)}}).ok());
    {
        // Both calls are running (waiting for the ledger) when the third, a repeat of the first, arrives.
        const std::lock_guard busy(state.mutex);
        shell.call(R"({"name":"get_change_log","args":{"params":{"page":1,"pageSize":1}}})");
        shell.call(R"({"name":"get_change_log","args":{"params":{"page":2,"pageSize":1}}})");
        shell.call(R"({"name":"get_change_log","args":{"params":{"page":1,"pageSize":1}}})");
    }
    ASSERT_TRUE(shell.pumpUntil(3));
    std::vector<std::string> codes;
    for (const std::string& reply : shell.replies) {
        ASSERT_EQ(reply.front(), 'r') << reply;
        codes.push_back(nlohmann::json::parse(reply.substr(1))["data"][0]["code"]);
    }
    std::sort(codes.begin(), codes.end());
    // With one row a page and the newest first, page 1 holds B-2 and page 2 holds A-1. Two calls
    // for page 1 and one for page 2 give these three codes; sharing by name alone would have given
    // the same code three times.
    EXPECT_EQ(codes, (std::vector<std::string>{"A-1", "B-2", "B-2"}));
}

TEST_F(CommandBinding, ImportReadsOnlyAPickedFile) {
    shell.call(R"({"name":"import_meters_file","args":{"path":"/etc/passwd"}})");
    // The reply is there without pumping: the path is refused during the call, before a worker
    // could open it.
    EXPECT_EQ(shell.replies, std::vector<std::string>{"e读取文件被拒绝: 只能读取在打开文件对话框中选择的文件"});
}

TEST_F(CommandBinding, ExportWritesOnlyAChosenPath) {
    shell.call(R"({"name":"export_meters_file","args":{"params":{},"path":"/tmp/not-chosen.xlsx"}})");
    EXPECT_EQ(shell.replies, std::vector<std::string>{"e写入文件被拒绝: 只能写入在保存文件对话框中选择的文件"});
}

TEST_F(CommandBinding, TheLogExportWritesOnlyAChosenPath) {
    shell.call(R"({"name":"export_change_log","args":{"params":{},"path":"/tmp/not-chosen.xlsx"}})");
    EXPECT_EQ(shell.replies, std::vector<std::string>{"e写入文件被拒绝: 只能写入在保存文件对话框中选择的文件"});
}

TEST_F(CommandBinding, PrintedAndCalendarOutputsWriteOnlyAChosenPath) {
    for (const char* call :
         {R"({"name":"print_labels","args":{"params":{},"layout":"a4-3x8","path":"/tmp/not-chosen.pdf"}})",
          R"({"name":"print_due_report","args":{"from":"2025-01-01","to":"2025-01-31","path":"/tmp/not-chosen.pdf"}})",
          R"({"name":"export_due_report","args":{"from":"2025-01-01","to":"2025-01-31","path":"/tmp/n.xlsx"}})",
          R"({"name":"export_calendar","args":{"params":{},"path":"/tmp/not-chosen.ics"}})"}) {
        // Each reply list must hold this call's answer alone, since the whole list is compared.
        shell.replies.clear();
        shell.call(call);
        EXPECT_EQ(shell.replies, std::vector<std::string>{"e写入文件被拒绝: 只能写入在保存文件对话框中选择的文件"})
            << call;
    }
}

TEST_F(CommandBinding, RemindOnLoginMakesTheLoginEntryBeforeItIsStored) {
    shell.call(R"({"name":"set_setting","args":{"key":"remind_on_login","value":true}})");
    ASSERT_TRUE(shell.pumpUntil(1));
    EXPECT_EQ(shell.replies, std::vector<std::string>{"rnull"});
    // The shell records the request only when it accepts it, so this shows that the desktop was
    // asked as well as the setting stored.
    EXPECT_EQ(shell.startAtLogin, true);
    EXPECT_EQ(table.call("get_setting", {{"key", "remind_on_login"}}).resultText(), "true");

    shell.replies.clear();
    shell.call(R"({"name":"set_setting","args":{"key":"remind_on_login","value":false}})");
    ASSERT_TRUE(shell.pumpUntil(1));
    EXPECT_EQ(shell.replies, std::vector<std::string>{"rnull"});
    EXPECT_EQ(shell.startAtLogin, false);

    // The desktop refuses: nothing is stored, and the page learns why.
    shell.refuseStartAtLogin = true;
    shell.replies.clear();
    shell.call(R"({"name":"set_setting","args":{"key":"remind_on_login","value":true}})");
    ASSERT_TRUE(shell.pumpUntil(1));
    EXPECT_EQ(shell.replies, std::vector<std::string>{"e保存设置失败: 只读的文件系统"});
    // The value is still the false stored in the step before, not the true that was asked for.
    EXPECT_EQ(table.call("get_setting", {{"key", "remind_on_login"}}).resultText(), "false");

    // A value the table refuses never reaches the desktop.
    shell.refuseStartAtLogin = false;
    // Emptied because the earlier false would otherwise remain, and a call that should not happen
    // could not be told from it.
    shell.startAtLogin.reset();
    shell.replies.clear();
    shell.call(R"({"name":"set_setting","args":{"key":"remind_on_login","value":"yes"}})");
    ASSERT_TRUE(shell.pumpUntil(1));
    EXPECT_EQ(shell.replies, std::vector<std::string>{"e命令 set_setting 的参数 value 无效: 应为布尔值"});
    EXPECT_FALSE(shell.startAtLogin.has_value());
}

TEST_F(CommandBinding, PrintingIsOfferedOnlyWhenEnabledAndPrintsTheFilteredLabels) {
    shell.call(R"({"name":"shell.print","args":{"params":{},"layout":"a4-3x8"}})");
    // Until printing is enabled the name is answered like any unknown command.
    EXPECT_EQ(shell.replies, std::vector<std::string>{"e未找到命令: shell.print"});

    shell.enablePrinting(shell::labelPrintSource(state));
    // The ledger is still empty, so the first set of arguments is valid but matches no meter; the
    // others fail on the layout's name and on the absent params.
    const struct {
        const char* args;
        const char* reply;
    } refusals[] = {
        {R"({"params":{},"layout":"a4-3x8"})", "e没有符合条件的计量器具，未生成标签"},
        {R"({"params":{},"layout":"a5"})", "e命令 shell.print 的参数 layout 无效: 应为 a4-3x8、a4-2x5 或 roll-50x30"},
        {R"({"layout":"a4-3x8"})", "e命令 shell.print 缺少参数 params"},
    };
    for (const auto& r : refusals) {
        shell.replies.clear();
        shell.call(std::string(R"({"name":"shell.print","args":)") + r.args + "}");
        EXPECT_EQ(shell.replies, std::vector<std::string>{r.reply}) << r.args;
    }
    EXPECT_TRUE(shell.printed.empty());

    // Twelve codes contain "P-" and the thirteenth meter, X-1, does not, so the filter leaves 12
    // labels.
    for (int i = 1; i <= 12; ++i)
        ASSERT_TRUE(table.call("add_meter", {{"data", test::meter("P-" + std::to_string(i))}}).ok());
    ASSERT_TRUE(table.call("add_meter", {{"data", test::meter("X-1")}}).ok());
    shell.replies.clear();
    shell.call(R"({"name":"shell.print","args":{"params":{"code":"P-"},"layout":"a4-2x5"}})");
    EXPECT_EQ(shell.replies, std::vector<std::string>{"rtrue"});
    ASSERT_EQ(shell.printed.size(), 1u);
    // A sheet of 2 by 5 holds 10 labels, so 12 labels need a second page for the last 2.
    EXPECT_EQ(shell.printed[0].pages, 2);
    EXPECT_EQ(shell.printed[0].pageWidthMm, 210);
    EXPECT_EQ(shell.printed[0].pageHeightMm, 297);
}

TEST_F(CommandBinding, PageEventsWaitForThePageAndReachItAsText) {
    shell.sendPageEvent("show-overdue");
    // The event is held, not dropped: it appears as the first script once the page has loaded.
    EXPECT_TRUE(shell.scripts.empty());
    shell.loaded();
    shell.sendPageEvent("a'\"</script>");
    ASSERT_EQ(shell.scripts.size(), 2u);
    EXPECT_EQ(shell.scripts[0],
              R"(window.dispatchEvent(new CustomEvent('orvessa-shell', { detail: "show-overdue" }));)");
    // The event name is written as a JSON string, so its double quote is escaped and cannot end
    // the literal, while the single quote needs no escape inside double quotes.
    EXPECT_EQ(shell.scripts[1],
              R"(window.dispatchEvent(new CustomEvent('orvessa-shell', { detail: "a'\"</script>" }));)");
}

} // namespace
