/*
 * Gives the benchmarks file reading, timing, a scratch folder, peak-memory figures and a bare
 * socket client. For a memory figure, run_rss_child starts the running program again with a flag,
 * the new process recognises itself through is_rss_child, and the numbers it prints come back over
 * a pipe. replay_requests works alone: it joins the logged requests into one text, sends that over
 * a single connection and counts answers as they arrive. Failing to start a child or to connect
 * shows in the return value, not as an exception.
 */
#include "bench/bench_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

namespace zelvar::bench {

namespace fs = std::filesystem;

namespace {
// run_rss_child puts this at argv[1] and is_rss_child looks for it there, so both must keep to the
// same position.
constexpr const char* RSS_CHILD_FLAG = "--rss-child";
}

// Sizes the string from the file first and fills it with one read. file_size throws when the path
// does not exist, so a missing file gives an exception and not an empty string.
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

// The process id keeps two simultaneous runs with the same name in different folders.
ScratchDir::ScratchDir(const std::string& name)
    : path_(fs::temp_directory_path() / fmt::format("zelvar-{}-{}", name, ::getpid())) {
    fs::create_directories(path_);
}

void ScratchDir::remove() const {
    // Errors go into ec instead of being thrown, because the destructor calls this too. A second
    // call finds nothing to delete and does no harm.
    std::error_code ec;
    fs::remove_all(path_, ec);
}

bool is_rss_child(int argc, char** argv) {
    return argc >= 2 && std::strcmp(argv[1], RSS_CHILD_FLAG) == 0;
}

std::vector<long> run_rss_child(const std::vector<std::string>& args) {
    // The first entry is only a name for the child to see; the program that runs is chosen by the
    // /proc/self/exe path given to execv.
    std::vector<std::string> argv_text{"bench", RSS_CHILD_FLAG};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    // Built before the fork: the child only calls what is safe there.
    std::vector<char*> argv;
    // The pointers lead into argv_text, which must stay unchanged from here until execv.
    for (std::string& a : argv_text)
        argv.push_back(a.data());
    // execv finds the end of the arguments by this null pointer.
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
    // Reads until the child's end of the pipe closes, which can be seen only because the parent
    // has closed its own write end. Draining comes before waitpid, since a child blocked on a full
    // pipe would never exit.
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0)
        out.append(buf, static_cast<size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Also covers a failed execv, which exits with 127, and a child ended by a signal.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return {};
    std::vector<long> numbers;
    std::istringstream in(out);
    // Stops at the first text that is not a number: "812 934" gives 812 and 934.
    for (long v; in >> v;)
        numbers.push_back(v);
    return numbers;
}

double replay_requests(const std::vector<std::vector<nlohmann::json>>& logged,
                       const std::string& host, int port) {
    std::string out;
    size_t expected = 0;
    for (const auto& conn : logged)
        for (const nlohmann::json& line : conn)
            if (line.is_object() && line.contains("id")) {
                out += line.dump() + "\n";
                ++expected;
            }
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    // Takes only a dotted IPv4 address; a host name such as "localhost" is refused here.
    if (::inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1) {
        ::close(fd);
        return 0;
    }
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return 0;
    }
    // Started after connecting, so the connection setup is not part of the result.
    const auto t0 = Clock::now();
    size_t sent = 0, answers = 0;
    char buf[1 << 16];
    std::string tail;
    while (answers < expected) {
        // POLLOUT is asked for only while bytes remain to be sent. Otherwise a writable socket
        // would make poll return at once, again and again, while answers are awaited.
        pollfd p{fd, short(POLLIN | (sent < out.size() ? POLLOUT : 0)), 0};
        if (::poll(&p, 1, 5000) <= 0)
            break;
        if ((p.revents & POLLOUT) && sent < out.size()) {
            // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of a
            // SIGPIPE that would end the process. A partial send just moves the start of the next
            // one.
            const ssize_t n = ::send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
            if (n > 0)
                sent += size_t(n);
        }
        if (p.revents & POLLIN) {
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0)
                break;
            // Answers to requests carry their id; notifications do not. The marker may be cut
            // between two reads, so the last bytes of one are searched with the next.
            tail.append(buf, size_t(n));
            for (size_t at = tail.find("{\"id\":"); at != std::string::npos;
                 at = tail.find("{\"id\":", at + 1))
                ++answers;
            // The marker has six characters, so five are kept: enough to complete one that was
            // cut, too few to count a whole one twice. A read ending in {"i followed by one
            // starting with d": counts once.
            tail.erase(0, tail.size() > 5 ? tail.size() - 5 : 0);
        }
    }
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    ::close(fd);
    return secs;
}

} // namespace zelvar::bench
