#include "bench/bench_support.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

namespace zelvar::bench {

namespace fs = std::filesystem;

namespace {
constexpr const char* RSS_CHILD_FLAG = "--rss-child";
}

std::string read_file(const fs::path& path) {
    std::ifstream f(path, std::ios::binary);
    std::string out(fs::file_size(path), '\0');
    f.read(out.data(), static_cast<std::streamsize>(out.size()));
    return out;
}

double ms_since(Clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

long peak_rss_kb() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmHWM:", 0) == 0)
            return std::stol(line.substr(6));
    return -1;
}

ScratchDir::ScratchDir(const std::string& name)
    : path_(fs::temp_directory_path() / fmt::format("zelvar-{}-{}", name, ::getpid())) {
    fs::create_directories(path_);
}

void ScratchDir::remove() const {
    std::error_code ec;
    fs::remove_all(path_, ec);
}

bool is_rss_child(int argc, char** argv) {
    return argc >= 2 && std::strcmp(argv[1], RSS_CHILD_FLAG) == 0;
}

std::vector<long> run_rss_child(const std::vector<std::string>& args) {
    std::vector<std::string> argv_text{"bench", RSS_CHILD_FLAG};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    // Built before the fork: the child only calls what is safe there.
    std::vector<char*> argv;
    for (std::string& a : argv_text)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    int fds[2];
    if (::pipe(fds) != 0)
        return {};
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        return {};
    }
    if (pid == 0) {
        ::dup2(fds[1], STDOUT_FILENO);
        ::close(fds[0]);
        ::close(fds[1]);
        const int devnull = ::open("/dev/null", O_WRONLY);
        ::dup2(devnull, STDERR_FILENO);
        ::execv("/proc/self/exe", argv.data());
        ::_exit(127);
    }
    ::close(fds[1]);
    std::string out;
    char buf[64];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0)
        out.append(buf, static_cast<size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return {};
    std::vector<long> numbers;
    std::istringstream in(out);
    for (long v; in >> v;)
        numbers.push_back(v);
    return numbers;
}

} // namespace zelvar::bench
