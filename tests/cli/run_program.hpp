#pragma once
// Runs a program as a child process with the given arguments and collects its
// standard output, standard error and exit status.

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <grp.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kp2::test {

struct ProgramRun {
    int status = -1;      // exit status; -1 when the program did not exit normally
    bool timed_out = false;
    std::string out;
    std::string err;
};

struct RunOptions {
    // Standard error is a terminal (a pseudo-terminal the test reads).
    bool err_terminal = false;
    // Largest file the program may write, as a full disk would stop it.
    std::optional<rlim_t> file_size_limit;
    std::chrono::seconds limit{120};
    // Run as this user and group (needs root): for the refusals root does not get.
    std::optional<std::pair<uid_t, gid_t>> user;
    // Standard input: these bytes; nothing: /dev/null.
    std::optional<std::string> input;
    // Environment variables set (or replaced) for the program.
    std::vector<std::pair<std::string, std::string>> env;
    // Polled while the program runs; once it says true, the program gets
    // `signal` (once).
    std::function<bool()> signal_when;
    int signal = SIGINT;
    // Standard input is a pseudo-terminal (it overrides `input`): each
    // answer is typed, in order, once standard error shows its prompt after
    // the previous one.
    struct Typed {
        std::string prompt;
        std::string text;
    };
    std::optional<std::vector<Typed>> terminal;
    // Polled with standard error as far as it came; a signal it returns (not
    // 0) is sent to the program.
    std::function<int(const std::string& err)> watch;
};

inline ProgramRun run_program(const std::string& path, const std::vector<std::string>& args,
                              const RunOptions& options = {}) {
    ProgramRun run;
    int out_pipe[2];
    int err_pipe[2] = {-1, -1};
    int err_master = -1;
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) return run;
    if (options.err_terminal) {
        int slave = -1;
        if (::openpty(&err_master, &slave, nullptr, nullptr, nullptr) != 0) return run;
        ::fcntl(err_master, F_SETFD, FD_CLOEXEC);
        ::fcntl(slave, F_SETFD, FD_CLOEXEC);
        err_pipe[0] = err_master;
        err_pipe[1] = slave;
    } else if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
        return run;
    }

    // Everything the child needs is prepared before the fork.
    std::vector<std::string> storage;
    storage.push_back(path);
    storage.insert(storage.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& s : storage) argv.push_back(s.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_storage;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        const auto name = entry.substr(0, entry.find('='));
        const bool replaced = std::any_of(options.env.begin(), options.env.end(),
                                          [&](const auto& kv) { return kv.first == name; });
        if (!replaced) env_storage.push_back(entry);
    }
    for (const auto& [name, value] : options.env) env_storage.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& e : env_storage) envp.push_back(e.data());
    envp.push_back(nullptr);

    // Typed at a terminal, or waiting in a memory file, read from its start.
    int input_fd = -1;
    int typing = -1;
    if (options.terminal) {
        if (::openpty(&typing, &input_fd, nullptr, nullptr, nullptr) != 0) return run;
        ::fcntl(typing, F_SETFD, FD_CLOEXEC);
        ::fcntl(input_fd, F_SETFD, FD_CLOEXEC);
    } else if (options.input) {
        input_fd = ::memfd_create("kp2-test-input", MFD_CLOEXEC);
        if (input_fd < 0) return run;
        std::size_t done = 0;
        while (done < options.input->size()) {
            const ssize_t n = ::write(input_fd, options.input->data() + done, options.input->size() - done);
            if (n <= 0) return run;
            done += static_cast<std::size_t>(n);
        }
        ::lseek(input_fd, 0, SEEK_SET);
    }

    const pid_t pid = ::fork();
    if (pid == 0) {
        int in = input_fd >= 0 ? input_fd : ::open("/dev/null", O_RDONLY);
        ::dup2(in, STDIN_FILENO);
        ::dup2(out_pipe[1], STDOUT_FILENO);
        ::dup2(err_pipe[1], STDERR_FILENO);
        if (options.file_size_limit) {
            ::signal(SIGXFSZ, SIG_IGN);  // writes past the limit fail with EFBIG instead
            rlimit limit{*options.file_size_limit, *options.file_size_limit};
            ::setrlimit(RLIMIT_FSIZE, &limit);
        }
        if (options.user) {
            if (::setgroups(0, nullptr) != 0 || ::setgid(options.user->second) != 0 ||
                ::setuid(options.user->first) != 0)
                ::_exit(126);
        }
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    if (input_fd >= 0) ::close(input_fd);
    if (pid < 0) {
        ::close(out_pipe[0]);
        ::close(err_pipe[0]);
        if (typing >= 0) ::close(typing);
        return run;
    }
    std::size_t answered = 0, prompts_from = 0;

    const auto deadline = std::chrono::steady_clock::now() + options.limit;
    bool signalled = false;
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&run.out, &run.err};
    int open_count = 2;
    while (open_count > 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            run.timed_out = true;
            ::kill(pid, SIGKILL);
            break;
        }
        if (options.signal_when && !signalled && options.signal_when()) {
            ::kill(pid, options.signal);
            signalled = true;
        }
        if (options.watch) {
            if (const int signal = options.watch(run.err); signal != 0) ::kill(pid, signal);
        }
        if (options.terminal && answered < options.terminal->size()) {
            const auto& next = (*options.terminal)[answered];
            const auto at = run.err.find(next.prompt, prompts_from);
            if (at != std::string::npos) {
                prompts_from = at + next.prompt.size();
                ++answered;
                if (::write(typing, next.text.data(), next.text.size()) < 0) break;
            }
        }
        const bool watching = (options.signal_when && !signalled) || options.watch || options.terminal;
        const long long wait_ms = watching ? 5 : 1000;
        int ready = ::poll(fds, 2, static_cast<int>(std::min<long long>(left.count(), wait_ms)));
        if (ready < 0 && errno != EINTR) break;
        if (typing >= 0) {
            // What the terminal echoes is not kept.
            pollfd echo{typing, POLLIN, 0};
            char ignored[256];
            while (::poll(&echo, 1, 0) > 0 && (echo.revents & POLLIN) && ::read(typing, ignored, sizeof ignored) > 0) {
            }
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buffer[4096];
            ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                // End of a pipe; a pseudo-terminal reports EIO once its slave is closed.
                ::close(fds[i].fd);
                fds[i].fd = -1;
                --open_count;
            }
        }
    }
    for (auto& fd : fds)
        if (fd.fd >= 0) ::close(fd.fd);
    int wstatus = 0;
    ::waitpid(pid, &wstatus, 0);
    if (typing >= 0) ::close(typing);
    if (WIFEXITED(wstatus)) run.status = WEXITSTATUS(wstatus);
    return run;
}

}  // namespace kp2::test
