/*
 * Calls commands by name with JSON arguments over an in-memory database and checks their results,
 * their exact messages and the thread given for each name. The Commands fixture builds a fresh
 * state and table for each test, and its helpers turn an Answer into parsed JSON or a message, so
 * most tests read as a list of calls. Where a test needs a damaged or refusing database, it runs
 * SQL on state.db between calls. The locking tests hold state.mutex on one thread and watch which
 * calls still return on another. CommandArgs and firstDuplicateName are tested without the
 * fixture.
 */
#include "core/Commands.h"
#include "SampleMeter.h"
#include "core/CommandArgs.h"
#include "core/Startup.h"
#include "core/db/DbState.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <future>
#include <thread>

using nlohmann::json;
using namespace orvessa;
using namespace std::chrono_literals;

namespace {

// Goes to both initDatabase and AppSettings, so it is the valid password until a test changes it.
constexpr const char* kPassword = "246810";

using orvessa::test::meter;

class Commands : public testing::Test {
protected:
    // Must stay above table, which is built from it: members are initialised in the order of their
    // declaration.
    DbState state{initDatabase(":memory:", kPassword)};
    // Port 1 on loopback refuses at once, so check_update fails fast.
    CommandTable table{state, AppSettings{kPassword, "1.0.0", "127.0.0.1:1"}};

    // An unexpected failure is recorded with its message and gives a null json, so the test
    // carries on. Reading a number out of that null, as rows() does, then throws a type error and
    // ends the test.
    json ok(std::string_view name, const json& args) {
        const Answer a = table.call(name, args);
        EXPECT_TRUE(a.ok()) << name << ": " << a.message();
        return a.ok() ? json::parse(a.resultText()) : json();
    }
    // Checks the refusal itself, so a caller may drop the returned message and still have tested
    // that the call failed.
    std::string failure(std::string_view name, const json& args) {
        const Answer a = table.call(name, args);
        EXPECT_FALSE(a.ok()) << name << " " << args.dump();
        return a.message();
    }
    // Reads total instead of counting data, which holds one page, so the page size cannot distort
    // the count.
    std::int64_t rows() { return ok("get_meters", {{"params", json::object()}})["total"].get<std::int64_t>(); }
};

} // namespace

TEST_F(Commands, findsTheNamesExactly) {
    const std::pair<const char*, CommandThread> names[] = {
        // Writes and the reads that grow with the ledger run off the event loop; the login and short reads on it.
        {"get_meters", CommandThread::Background},      {"add_meter", CommandThread::Background},
        {"update_meter", CommandThread::Background},    {"delete_meter", CommandThread::Background},
        {"import_meters", CommandThread::Background},   {"verify_password", CommandThread::EventLoop},
        {"update_password", CommandThread::Background}, {"get_app_version", CommandThread::EventLoop},
        {"check_update", CommandThread::Background},    {"get_meter", CommandThread::EventLoop},
    };
    // find() gives an optional, so an unknown name fails this comparison just as a wrong thread
    // does.
    for (const auto& [name, thread] : names)
        EXPECT_EQ(table.find(name), thread) << name;
    for (const char* name :
         {"Get_meters", "GET_METERS", "get_meters ", " get_meters", "getMeters", "get-meters", "", "shell.open_dialog",
          "save_export_file"}) // the page writes its workbooks through export_meters_file only
        EXPECT_FALSE(table.find(name).has_value()) << name;
    // "get_meters" has 10 characters, so length 11 keeps the NUL in the name. A lookup that
    // treated the name as a C string would stop there and find the command.
    EXPECT_FALSE(table.find(std::string_view("get_meters\0", 11)).has_value());
    // The argument would be valid for verify_password, so the capital letter in the name is all
    // that can make this fail.
    EXPECT_EQ(failure("Verify_password", {{"pwd", kPassword}}), "未找到命令: Verify_password");
}

TEST(CommandTableCheck, findsARepeatedName) {
    const auto none = [](const CommandContext&, const CommandArgs&) { return Answer::success(); };
    const CommandEntry repeated[] = {{"a", CommandThread::EventLoop, none},
                                     {"b", CommandThread::EventLoop, none},
                                     {"a", CommandThread::Background, none}};
    // The two entries are not neighbours and differ in thread: the name alone counts, wherever it
    // comes back.
    EXPECT_EQ(firstDuplicateName(repeated), "a");
    // The first two entries leave out the second "a"; an empty result means that no name repeats.
    EXPECT_EQ(firstDuplicateName(std::span(repeated, 2)), "");
    EXPECT_EQ(firstDuplicateName(CommandTable::entries()), "");
    // Nine of the first release (the base64 file write went with the native export), get_meter, due tracking,
    // snapshots, the undo of an import, the workbook jobs and their progress, the calibration records and their
    // certificates, the instruments' states, the change log and its export, the labels, the 送检计划, the calendar
    // file and their progress, and the start-up's check of the file.
    EXPECT_EQ(CommandTable::entries().size(), 46u);
}

// The reader the shell uses for its own facilities: optional keys, nested objects, its own readers' reasons.
TEST(CommandArgsReader, optionalKeysAndOwnReaders) {
    // Gives just the reason. readOptional puts the command and the key in front of it, as the
    // "bad" case below shows.
    const auto flag = [](const json& v) {
        if (!v.is_boolean()) throw Error("应为布尔值");
        return v.get<bool>();
    };
    const json args = {{"multiple", true}, {"none", nullptr}, {"bad", 1}, {"item", {{"name", "表格"}}}};
    const CommandArgs in("open_dialog", args);
    EXPECT_EQ(in.readOptional("multiple", flag), true);
    // A null value counts as absent and never reaches the reader, which would throw on it because
    // null is not a boolean.
    EXPECT_EQ(in.readOptional("none", flag), std::nullopt);
    EXPECT_EQ(in.readOptional("absent", flag), std::nullopt);
    // Turns the outcome into text, so a read that wrongly succeeds shows up as "(accepted)" in the
    // comparison. Exceptions other than Error pass through and fail the test.
    const auto reason = [](const std::function<void()>& read) {
        try {
            read();
        } catch (const Error& e) {
            return std::string(e.what());
        }
        return std::string("(accepted)");
    };
    EXPECT_EQ(reason([&] { in.readOptional("bad", flag); }), "命令 open_dialog 的参数 bad 无效: 应为布尔值");
    // A nested object gets its own CommandArgs under the same command name, so errors inside it
    // still name open_dialog.
    EXPECT_EQ(CommandArgs(in.command(), args["item"]).text("name"), "表格");
    EXPECT_EQ(reason([&] { CommandArgs(in.command(), args["item"]).text("extensions"); }),
              "命令 open_dialog 缺少参数 extensions");
    EXPECT_EQ(reason([&] { CommandArgs("open_dialog", json::array()).readOptional("multiple", flag); }),
              "命令 open_dialog 的参数应为对象");
    // Null arguments count as an empty set, unlike the array above, which is refused even though
    // the key is optional.
    EXPECT_EQ(CommandArgs("open_dialog", nullptr).readOptional("multiple", flag), std::nullopt);
}

TEST_F(Commands, missingArgumentsNameKeyAndCommand) {
    const json data = meter("A");
    struct Case {
        const char* command;
        json args;
        const char* message;
    };
    // Keys match by exact case: datalist does not stand in for dataList. Null arguments are
    // reported as a missing key, not as a wrong type.
    const Case cases[] = {
        {"get_meters", json::object(), "命令 get_meters 缺少参数 params"},
        {"add_meter", {{"params", data}}, "命令 add_meter 缺少参数 data"},
        {"update_meter", {{"data", data}}, "命令 update_meter 缺少参数 id"},
        {"update_meter", {{"id", 1}}, "命令 update_meter 缺少参数 data"},
        {"delete_meter", nullptr, "命令 delete_meter 缺少参数 id"},
        {"import_meters", {{"datalist", json::array()}}, "命令 import_meters 缺少参数 dataList"},
        {"verify_password", json::object(), "命令 verify_password 缺少参数 pwd"},
        {"update_password", {{"newPwd", "1"}}, "命令 update_password 缺少参数 oldPwd"},
        {"update_password", {{"oldPwd", kPassword}}, "命令 update_password 缺少参数 newPwd"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(failure(c.command, c.args), c.message) << c.args.dump();
}

TEST_F(Commands, mistypedArgumentsNameKeyCommandAndReason) {
    // Complete except for one field, so the message can name no other.
    json missingConclusion = meter("B");
    missingConclusion.erase("conclusion");
    struct Case {
        const char* command;
        json args;
        const char* message;
    };
    // Where two arguments are wrong, the first one read is named: id before data, oldPwd before
    // newPwd. 1e19 is a whole number but lies above the 64-bit maximum of about 9.22e18, so it
    // gets the range message, while 5.5 is refused as no integer. A required key that holds null
    // is mistyped, not missing. Import items count from 1, so the bad one at index 1 is reported
    // as item 2.
    const Case cases[] = {
        {"delete_meter", {{"id", "5"}}, "命令 delete_meter 的参数 id 无效: 应为整数"},
        {"delete_meter", {{"id", 5.5}}, "命令 delete_meter 的参数 id 无效: 应为整数"},
        {"delete_meter", {{"id", nullptr}}, "命令 delete_meter 的参数 id 无效: 应为整数"},
        {"delete_meter", {{"id", 1e19}}, "命令 delete_meter 的参数 id 无效: 超出 64 位整数范围"},
        {"delete_meter", json::array({5}), "命令 delete_meter 的参数应为对象"},
        {"update_meter", {{"id", "1"}, {"data", json::object()}}, "命令 update_meter 的参数 id 无效: 应为整数"},
        {"update_meter", {{"id", 1}, {"data", json::object()}}, "命令 update_meter 的参数 data 无效: 缺少字段 name"},
        {"add_meter", {{"data", missingConclusion}}, "命令 add_meter 的参数 data 无效: 缺少字段 conclusion"},
        {"add_meter", {{"data", "A"}}, "命令 add_meter 的参数 data 无效: 应为对象"},
        {"get_meters", {{"params", nullptr}}, "命令 get_meters 的参数 params 无效: 应为对象"},
        {"get_meters", {{"params", {{"page", "1"}}}}, "命令 get_meters 的参数 params 无效: 字段 page 应为整数"},
        {"import_meters", {{"dataList", meter("A")}}, "命令 import_meters 的参数 dataList 无效: 应为数组"},
        {"import_meters",
         {{"dataList", {meter("A"), missingConclusion}}},
         "命令 import_meters 的参数 dataList 无效: 第 2 项: 缺少字段 conclusion"},
        {"verify_password", {{"pwd", 246810}}, "命令 verify_password 的参数 pwd 无效: 应为字符串"},
        {"verify_password", {{"pwd", nullptr}}, "命令 verify_password 的参数 pwd 无效: 应为字符串"},
        {"update_password", {{"oldPwd", 1}, {"newPwd", 2}}, "命令 update_password 的参数 oldPwd 无效: 应为字符串"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(failure(c.command, c.args), c.message) << c.args.dump();
}

TEST_F(Commands, argumentErrorsWriteNothing) {
    const std::int64_t id = ok("add_meter", {{"data", meter("A")}}).get<std::int64_t>();
    // The page size is far above the number of rows, so the comparison at the end covers the whole
    // ledger and not just a first page.
    const json before = ok("get_meters", {{"params", {{"pageSize", 999999}}}});

    failure("delete_meter", {{"id", std::to_string(id)}});
    failure("update_meter", {{"id", id}});
    json bad = meter("C");
    bad["cycle_days"] = "30";
    failure("update_meter", {{"id", id}, {"data", bad}});
    // The faulty item comes last, after a new number and a changed "A". An import that wrote items
    // while still reading them would leave traces that the final comparison finds.
    failure("import_meters", {{"dataList", {meter("B"), meter("A", "改"), bad}}});
    failure("add_meter", {{"data", bad}});
    EXPECT_EQ(ok("get_meters", {{"params", {{"pageSize", 999999}}}}), before);
}

TEST_F(Commands, ledgerCommandsRunTheirBodies) {
    const json id = ok("add_meter", {{"data", meter("A")}});
    ASSERT_TRUE(id.is_number_integer());
    EXPECT_EQ(failure("add_meter", {{"data", meter("A")}}), "编号 'A' 已存在，请勿重复添加");

    // Keeping its own number does not make the record a duplicate of itself, and the unknown key
    // "extra" is ignored.
    EXPECT_TRUE(ok("update_meter", {{"id", id}, {"data", meter("A", "改名")}, {"extra", true}}).is_null());
    const json page = ok("get_meters", {{"params", {{"name", "改"}, {"page", 1}, {"pageSize", 20}}}});
    ASSERT_EQ(page["total"], 1);
    EXPECT_EQ(page["data"][0]["id"], id);
    EXPECT_EQ(page["page_size"], 20);

    // The answer is the number added, then the number skipped. "A" exists already and is skipped;
    // the empty number and "B" are added, giving [2, 1] and taking the ledger from 1 row to 3.
    EXPECT_EQ(ok("import_meters", {{"dataList", {meter("A"), meter(""), meter("B")}}}), json::array({2, 1}));
    EXPECT_EQ(rows(), 3);
    EXPECT_TRUE(ok("delete_meter", {{"id", id}}).is_null());
    // Deleting an id that is already gone succeeds as well, and the count drops by one only, from
    // 3 to 2.
    EXPECT_TRUE(ok("delete_meter", {{"id", id}}).is_null());
    EXPECT_EQ(rows(), 2);
}

TEST_F(Commands, passwordCommands) {
    EXPECT_EQ(ok("verify_password", {{"pwd", kPassword}}), true);
    // The trailing space counts: the input is not trimmed before it is compared.
    EXPECT_EQ(ok("verify_password", {{"pwd", "246810 "}}), false);
    // A wrong old password is a successful answer holding false. Failures are kept for bad
    // arguments and errors.
    EXPECT_EQ(ok("update_password", {{"oldPwd", "wrong"}, {"newPwd", "x"}}), false);
    EXPECT_EQ(ok("update_password", {{"oldPwd", kPassword}, {"newPwd", "新密码"}, {"pwd", 1}}), true);
    EXPECT_EQ(ok("verify_password", {{"pwd", "新密码"}, {"extra", {1, 2}}}), true);
    EXPECT_EQ(ok("verify_password", {{"pwd", kPassword}}), false);
}

TEST_F(Commands, versionAndUpdateCheckNeedNoArguments) {
    // Null, an unknown key and even a plain string are accepted here, whereas delete_meter refuses
    // arguments that are not an object.
    for (const json& args : {json(), json::object(), json{{"x", 1}}, json("ignored")}) {
        EXPECT_EQ(ok("get_app_version", args), "1.0.0");
        // The body ran instead of an argument message: nothing listens on port 1, so the request fails.
        EXPECT_EQ(failure("check_update", args).rfind("网络请求失败: ", 0), 0u) << args.dump();
    }
}

TEST_F(Commands, aFailedBodyLeavesTheTableServing) {
    // Aborts each insert into meters from inside SQLite, so the text "refused" has to come out
    // behind the prefix of the command that ran.
    state.db.exec("CREATE TRIGGER refuse BEFORE INSERT ON meters BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    EXPECT_EQ(failure("add_meter", {{"data", meter("A")}}), "新增失败: refused");
    EXPECT_EQ(failure("import_meters", {{"dataList", {meter("A")}}}), "导入失败: refused");
    EXPECT_EQ(rows(), 0);
    state.db.exec("DROP TRIGGER refuse");
    // The same call that was refused above must work on the same table and connection once the
    // trigger is gone.
    EXPECT_TRUE(ok("add_meter", {{"data", meter("A")}}).is_number_integer());
    EXPECT_EQ(ok("import_meters", {{"dataList", {meter("A")}}}), json::array({0, 1}));
}

TEST_F(Commands, damagedDatabaseGivesMessagesNotCrashes) {
    ok("add_meter", {{"data", meter("A")}});
    state.db.exec("UPDATE meters SET location=NULL");
    EXPECT_EQ(ok("get_meters", {{"params", json::object()}})["data"][0]["location"], "");
    // The first row of a fresh table has id 1, so id 2 below is a record that does not exist.
    EXPECT_EQ(ok("get_meter", {{"id", 1}})["location"], "");
    EXPECT_EQ(failure("get_meter", {{"id", 2}}), "未找到该记录");
    EXPECT_EQ(failure("get_meter", {{"id", "1"}}), "命令 get_meter 的参数 id 无效: 应为整数");

    // The stored value no longer equals the password, so the success comes from a fallback.
    // Deleting the row below must lead to the same result.
    state.db.exec("UPDATE settings SET value=x'3132' WHERE key='password'"); // not text
    EXPECT_EQ(ok("verify_password", {{"pwd", kPassword}}), true);
    state.db.exec("DELETE FROM settings");
    EXPECT_EQ(ok("verify_password", {{"pwd", kPassword}}), true);
    // Comes last, because no ledger command can succeed after it. Each one puts its own prefix
    // before SQLite's message.
    state.db.exec("DROP TABLE meters");
    EXPECT_EQ(failure("get_meters", {{"params", json::object()}}), "查询总数失败: no such table: meters");
    EXPECT_EQ(failure("get_meter", {{"id", 1}}), "查询失败: no such table: meters");
    EXPECT_EQ(failure("delete_meter", {{"id", 1}}), "删除失败: no such table: meters");
}

TEST_F(Commands, argumentErrorsDoNotWaitForTheLock) {
    std::unique_lock held(state.mutex);
    // std::launch::async forces a separate thread. A deferred call would run on this one, and
    // wait_for would never report it ready.
    auto badArgs = std::async(std::launch::async, [&] { return table.call("delete_meter", {{"id", "5"}}); });
    auto noLock = std::async(std::launch::async, [&] { return table.call("get_app_version", nullptr); });
    ASSERT_EQ(badArgs.wait_for(30s), std::future_status::ready) << "an argument error waited for the lock";
    ASSERT_EQ(noLock.wait_for(30s), std::future_status::ready) << "get_app_version waited for the lock";
    EXPECT_FALSE(badArgs.get().ok());

    // A database command waits for the holder; it runs once the lock is free.
    auto waiting = std::async(std::launch::async, [&] {
        return table.call("get_meters", {{"params", json::object()}});
    });
    // Still unfinished after 200 ms, the call is taken to be waiting for the lock.
    EXPECT_EQ(waiting.wait_for(200ms), std::future_status::timeout);
    // Has to come before get(), which would otherwise wait for a call that is itself waiting for
    // this lock.
    held.unlock();
    EXPECT_TRUE(waiting.get().ok());
}

TEST_F(Commands, commandsWithoutTheDatabaseDoNotTakeTheLock) {
    // Another thread holds the lock throughout: a command that took it would never return, and the test would hang
    // until ctest's time limit instead of passing.
    std::promise<void> holding;
    std::promise<void> release;
    // Takes the lock, reports that it has it, then keeps it until release is set.
    std::thread holder([&] {
        std::lock_guard lock(state.mutex);
        holding.set_value();
        release.get_future().wait();
    });
    // Lets the holder finish and joins it however the test ends. A std::thread destroyed while
    // still joinable terminates the program, so this object is declared after the thread and is
    // destroyed before it.
    struct Release {
        std::promise<void>& release;
        std::thread& holder;
        ~Release() {
            release.set_value();
            holder.join();
        }
    } releaseAtEnd{release, holder};
    // Without this wait the calls below could run before the lock is taken and would prove
    // nothing.
    holding.get_future().wait();

    EXPECT_EQ(ok("get_app_version", nullptr), "1.0.0");
    // rfind with position 0 gives 0 only if the message starts with this prefix; the system's
    // wording after it may vary.
    EXPECT_EQ(failure("check_update", nullptr).rfind("网络请求失败: ", 0), 0u);
}

TEST_F(Commands, callsFromSeveralThreadsAreSerialised) {
    std::vector<std::thread> threads;
    // 4 threads add 25 meters each, numbered T0-0 to T3-24. No number repeats, so no add may be
    // refused and the total must be 100.
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([this, t] {
            for (int i = 0; i < 25; ++i) {
                // The answers are not checked here; a failed add shows up as a total below 100.
                table.call("add_meter", {{"data", meter("T" + std::to_string(t) + "-" + std::to_string(i))}});
                table.call("get_meters", {{"params", {{"pageSize", 5}}}});
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(rows(), 100);
}
