// Runs the selvar executable as a child process, as a person or a script would: arguments,
// extra environment, standard input, a working folder; gives back its exit code and both
// outputs. The path of the executable comes from the build (SELVAR_EXE).
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace kvxtest {

struct SelvarResult {
    int exit = -1;  // the exit code, 128 + N after signal N, -1 when it did not end in time
    std::string out, err;
    // For failure messages.
    std::string text() const { return "exit " + std::to_string(exit) + "\n--- stdout\n" + out + "--- stderr\n" + err; }
};

class SelvarProcess {
public:
    // Starts selvar with the arguments. env entries replace (or, with an empty value, remove)
    // variables of this process's environment.
    SelvarProcess(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {},
                  std::string input = "", const std::string& cwd = "")
        : _input(std::move(input)) {
        std::vector<std::string> argv{SELVAR_EXE};
        argv.insert(argv.end(), args.begin(), args.end());
        std::map<std::string, std::string> vars;
        for (char** e = environ; *e; ++e) {
            std::string entry(*e);
            auto eq = entry.find('=');
            if (eq != std::string::npos) vars[entry.substr(0, eq)] = entry.substr(eq + 1);
        }
        vars.erase("SELVAR_PASSWORD");  // only what a test gives
        for (const auto& [k, v] : env) {
            if (v.empty()) vars.erase(k);
            else vars[k] = v;
        }
        std::vector<std::string> envText;
        for (const auto& [k, v] : vars) envText.push_back(k + "=" + v);
        std::vector<char*> cargv, cenv;
        for (auto& a : argv) cargv.push_back(a.data());
        cargv.push_back(nullptr);
        for (auto& e : envText) cenv.push_back(e.data());
        cenv.push_back(nullptr);

        int in[2], out[2], err[2];
        if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC)) return;
        _pid = ::fork();
        if (_pid == 0) {
            // Only async-signal-safe calls until exec: the test has threads.
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            ::dup2(err[1], 2);
            ::setpgid(0, 0);  // no terminal signals from the test runner
            if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(126);
            ::execve(cargv[0], cargv.data(), cenv.data());
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        ::close(err[1]);
        _in = in[1];
        _out = out[0];
        _err = err[0];
        ::fcntl(_in, F_SETFL, O_NONBLOCK);
        if (_input.empty()) {
            ::close(_in);
            _in = -1;
        }
    }
    ~SelvarProcess() {
        if (_pid > 0 && !_reaped) {
            ::kill(_pid, SIGKILL);
            ::waitpid(_pid, nullptr, 0);
        }
        for (int fd : {_in, _out, _err})
            if (fd >= 0) ::close(fd);
    }
    SelvarProcess(const SelvarProcess&) = delete;
    SelvarProcess& operator=(const SelvarProcess&) = delete;

    void signal(int sig) {
        if (_pid > 0) ::kill(_pid, sig);
    }

    // Feeds standard input, collects both outputs and waits for the end, up to the limit.
    SelvarResult wait(std::chrono::seconds limit = std::chrono::seconds(60)) {
        SelvarResult result;
        const auto deadline = std::chrono::steady_clock::now() + limit;
        size_t fed = 0;
        while (_out >= 0 || _err >= 0) {
            std::vector<pollfd> fds;
            if (_in >= 0) fds.push_back({_in, POLLOUT, 0});
            if (_out >= 0) fds.push_back({_out, POLLIN, 0});
            if (_err >= 0) fds.push_back({_err, POLLIN, 0});
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            if (::poll(fds.data(), fds.size(), static_cast<int>(left.count())) <= 0) continue;
            for (const auto& p : fds) {
                if (!p.revents) continue;
                if (p.fd == _in) {
                    ssize_t n = ::write(_in, _input.data() + fed, _input.size() - fed);
                    if (n > 0) fed += static_cast<size_t>(n);
                    if (n < 0 || fed == _input.size()) {
                        ::close(_in);
                        _in = -1;
                    }
                    continue;
                }
                char buf[65536];
                ssize_t n = ::read(p.fd, buf, sizeof buf);
                std::string& sink = p.fd == _out ? result.out : result.err;
                if (n > 0) {
                    sink.append(buf, static_cast<size_t>(n));
                } else {
                    ::close(p.fd);
                    (p.fd == _out ? _out : _err) = -1;
                }
            }
        }
        int status = 0;
        if (::waitpid(_pid, &status, _out < 0 && _err < 0 ? 0 : WNOHANG) == _pid) {
            _reaped = true;
            result.exit = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        return result;
    }

private:
    pid_t _pid = -1;
    bool _reaped = false;
    int _in = -1, _out = -1, _err = -1;
    std::string _input;
};

inline SelvarResult runSelvar(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {},
                              std::string input = "", const std::string& cwd = "") {
    SelvarProcess process(args, env, std::move(input), cwd);
    return process.wait();
}

// A fresh private folder for one test, removed with everything in it at the end.
class ScratchFolder {
public:
    ScratchFolder() {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/selvar-test-XXXXXX";
        if (::mkdtemp(pattern.data())) _path = pattern;
    }
    ~ScratchFolder() {
        std::error_code ignored;
        if (!_path.empty()) std::filesystem::remove_all(_path, ignored);
    }
    const std::string& path() const { return _path; }
    std::string operator/(const std::string& name) const { return _path + "/" + name; }

    void write(const std::string& name, const std::string& content) const {
        std::ofstream(*this / name, std::ios::binary) << content;
    }
    std::string read(const std::string& name) const {
        std::ifstream in(*this / name, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // The names in the folder, sorted, one a line: shows a stray temporary file at once.
    std::string listing() const {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(_path)) names.push_back(entry.path().filename());
        std::sort(names.begin(), names.end());
        std::string out;
        for (const auto& n : names) out += n + "\n";
        return out;
    }

private:
    std::string _path;
};

}  // namespace kvxtest
