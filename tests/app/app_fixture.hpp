#pragma once
// The application core driven headless: a recording platform (dialogs with
// scripted answers, notices, the wait box and its progress, posted messages),
// the real link with a test log and port list, simulated handles on
// pseudo-terminals.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/app.hpp"
#include "core/temp_folder.hpp"
#include "device/sim_fixture.hpp"

namespace kp2::test {

class FakePlatform : public app::Platform {
public:
    struct Dialog {
        std::string kind;  // "save" or "open"
        std::string title;
        std::string default_name;
        app::FileType type = app::FileType::Users;
        bool operator==(const Dialog&) const = default;
    };

    // Scripted answers, taken in order; a dialog without one is cancelled.
    std::deque<std::optional<std::string>> answers;
    std::vector<Dialog> dialogs;
    // Notices and wait-box calls in the order they happened:
    // "warning: <text>", "wait box: <title> | <text>", "close wait box".
    std::vector<std::string> events;
    std::optional<std::chrono::system_clock::time_point> fixed_now;

    std::optional<std::string> save_dialog(const std::string& title, const std::string& default_name,
                                           app::FileType type) override {
        dialogs.push_back({"save", title, default_name, type});
        return answer();
    }
    std::optional<std::string> open_dialog(const std::string& title, app::FileType type) override {
        dialogs.push_back({"open", title, "", type});
        return answer();
    }
    // The wait box opens and closes in pairs, and nothing modal comes up
    // over it: every test checks this of every transfer.
    bool wait_box_up = false;
    void expect_no_wait_box(const char* what) {
        if (wait_box_up) ADD_FAILURE() << what << " came up over the wait box";
    }
    void show_warning(const std::string& text) override {
        expect_no_wait_box("a warning");
        events.push_back("warning: " + text);
    }
    // Scripted answers to the question before a write, taken in order; a
    // question without one is answered "Отмена".
    std::deque<bool> confirmations;
    bool confirm_write(const std::string& summary) override {
        expect_no_wait_box("a question");
        events.push_back("question: " + summary);
        if (confirmations.empty()) return false;
        const bool yes = confirmations.front();
        confirmations.pop_front();
        return yes;
    }
    std::vector<std::string> questions() const {
        std::vector<std::string> out;
        for (const auto& e : events) {
            if (e.rfind("question: ", 0) == 0) out.push_back(e.substr(10));
        }
        return out;
    }
    // Scripted answers to the question about changes not written, taken in
    // order; a question without one is answered "Отмена".
    std::deque<UnsavedAnswer> unsaved_answers;
    UnsavedAnswer ask_unsaved(const std::string& consequence) override {
        expect_no_wait_box("a question");
        events.push_back("unsaved: " + consequence);
        if (unsaved_answers.empty()) return UnsavedAnswer::Cancel;
        const UnsavedAnswer answer = unsaved_answers.front();
        unsaved_answers.pop_front();
        return answer;
    }
    // The same question with "Отбросить правки" and "Отмена": answered from
    // `unsaved_answers` too (Discard goes on, anything else cancels).
    bool ask_discard(const std::string& consequence) override {
        return ask_unsaved(consequence) == UnsavedAnswer::Discard;
    }
    // The restore dialog: the backups it was shown, and the path it gives
    // (from `answers`, like a file dialog).
    std::vector<std::vector<app::BackupOffer>> backup_lists;
    std::optional<std::string> choose_backup(const std::vector<app::BackupOffer>& backups) override {
        expect_no_wait_box("the restore dialog");
        backup_lists.push_back(backups);
        dialogs.push_back({"restore", "", ""});
        return answer();
    }
    // The two questions before a file unlike the handle's data is written:
    // "unlike: <text>", then "unlike again: <text>"; answered from
    // `unlike_answers` in order, "Отмена" when none is left.
    std::deque<bool> unlike_answers;
    bool confirm_unlike_file(const std::string& text, bool again) override {
        expect_no_wait_box("a question");
        events.push_back(std::string(again ? "unlike again: " : "unlike: ") + text);
        if (unlike_answers.empty()) return false;
        const bool yes = unlike_answers.front();
        unlike_answers.pop_front();
        return yes;
    }
    void show_wait_box(const std::string& title, const std::string& text) override {
        if (wait_box_up) ADD_FAILURE() << "the wait box opened while it was up";
        wait_box_up = true;
        events.push_back("wait box: " + title + " | " + text);
    }
    void close_wait_box() override {
        if (!wait_box_up) ADD_FAILURE() << "the wait box closed while it was not up";
        wait_box_up = false;
        events.push_back("close wait box");
    }
    std::chrono::system_clock::time_point now() override {
        return fixed_now ? *fixed_now : std::chrono::system_clock::now();
    }

    void wait_box_progress(std::size_t done, std::size_t total) override {
        std::unique_lock lock(mutex_);
        progress_.emplace_back(done, total);
        changed_.notify_all();
        // A held gate keeps the transfer thread here, between two exchanges.
        changed_.wait(lock, [this] { return !gate_closed_; });
    }
    void post(app::AppMessage message) override {
        std::lock_guard lock(mutex_);
        posted_.push_back(std::move(message));
        changed_.notify_all();
    }

    // Holds the transfer thread at its next progress report.
    void close_gate() {
        std::lock_guard lock(mutex_);
        gate_closed_ = true;
    }
    void open_gate() {
        std::lock_guard lock(mutex_);
        gate_closed_ = false;
        changed_.notify_all();
    }
    // Waits until the transfer thread reported progress at least `count` times.
    bool wait_for_progress(std::size_t count, std::chrono::seconds bound = std::chrono::seconds(120)) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, bound, [&] { return progress_.size() >= count; });
    }
    std::vector<std::pair<std::size_t, std::size_t>> progress() {
        std::lock_guard lock(mutex_);
        return progress_;
    }
    std::size_t posted_count() {
        std::lock_guard lock(mutex_);
        return posted_.size();
    }

    // Hands posted messages to update until the link is free (no transfer,
    // scan or short exchange runs). False when it did not end within the
    // bound.
    bool pump(app::AppState& state, app::AppContext& context,
              std::chrono::seconds bound = std::chrono::seconds(180)) {
        const auto deadline = std::chrono::steady_clock::now() + bound;
        while (app::link_taken(state)) {
            std::unique_lock lock(mutex_);
            if (!changed_.wait_until(lock, deadline, [this] { return !posted_.empty(); })) return false;
            app::AppMessage message = std::move(posted_.front());
            posted_.pop_front();
            lock.unlock();
            app::update(state, message, context);
        }
        return true;
    }

    // Hands the next posted message to update. False when none came
    // within the bound.
    bool pump_one(app::AppState& state, app::AppContext& context,
                  std::chrono::seconds bound = std::chrono::seconds(180)) {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, bound, [this] { return !posted_.empty(); })) return false;
        app::AppMessage message = std::move(posted_.front());
        posted_.pop_front();
        lock.unlock();
        app::update(state, message, context);
        return true;
    }

    std::vector<std::string> warnings() const {
        std::vector<std::string> out;
        for (const auto& e : events) {
            if (e.rfind("warning: ", 0) == 0) out.push_back(e.substr(9));
        }
        return out;
    }

private:
    std::optional<std::string> answer() {
        if (answers.empty()) return std::nullopt;
        auto a = std::move(answers.front());
        answers.pop_front();
        return a;
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::pair<std::size_t, std::size_t>> progress_;
    std::deque<app::AppMessage> posted_;
    bool gate_closed_ = false;
};

class AppTest : public SimLinkTest {
protected:
    // A transfer thread held at the gate must be let go before the context
    // joins it.
    ~AppTest() override { platform.open_gate(); }

    // The state new_state gives with no port listed, its scan ended.
    app::AppState startup_state() {
        ports = std::vector<std::string>{};
        return started(context);
    }

    // new_state with its scan of the ports ended.
    app::AppState started(app::AppContext& in) {
        app::AppState state = app::new_state(in);
        EXPECT_TRUE(platform.pump(state, in)) << "the start-up scan did not end";
        return state;
    }

    void send(app::AppState& state, const app::AppMessage& message) { app::update(state, message, context); }
    // Sends the message and lets what it started on the transfer thread end.
    void send_and_wait(app::AppState& state, const app::AppMessage& message) {
        send(state, message);
        EXPECT_TRUE(platform.pump(state, context)) << app::message_name(message) << " did not end";
    }

    // Lines of the log that belong to the application core (the link's own
    // lines left out): the lines starting with one of `prefixes`.
    std::vector<std::string> lines_starting(std::initializer_list<const char*> prefixes) const {
        std::vector<std::string> out;
        for (const auto& line : log_lines()) {
            for (const char* p : prefixes) {
                if (line.rfind(p, 0) == 0) {
                    out.push_back(line);
                    break;
                }
            }
        }
        return out;
    }

    // Backups kept before writes go to a folder of the test's own.
    TempFolder backup_root;
    FakePlatform platform;
    app::AppContext context{link, platform};

    AppTest() { context.backup_folder = backup_folder(); }
    std::string backup_folder() const { return (backup_root.path() / "backups").string(); }
};

// Every command the handle got, by operation code.
inline std::vector<std::uint8_t> operations(const std::vector<Bytes>& commands) {
    std::vector<std::uint8_t> ops;
    for (const auto& c : commands) ops.push_back(c.empty() ? 0xFF : c[0]);
    return ops;
}

}  // namespace kp2::test
