#pragma once
// What the wallet-file benchmarks share: reading a whole file, timing a stage, a folder that
// is removed at exit, and peak-memory figures taken in a fresh process, so that each case's
// VmHWM is its own and not the highest of everything the benchmark ran before it.

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace zelvar::bench {

std::string read_file(const std::filesystem::path& path);

using Clock = std::chrono::steady_clock;
double ms_since(Clock::time_point t0);

// The floor of a client making the requests a server logged: the lines that carry an id, as
// logged per connection, sent at once over one new connection to host:port by a bare socket
// client that only counts the answers carrying an id. The seconds until all have come back (the
// server's own work and the socket I/O); 0 when the connection fails.
double replay_requests(const std::vector<std::vector<nlohmann::json>>& logged,
                       const std::string& host, int port);

// Peak resident set of this process in kB (VmHWM); -1 when it cannot be read.
long peak_rss_kb();

// A new folder under the temporary folder, named after `name` and this process; removed with
// everything in it by remove() or when the object is destroyed. The benchmarks remove theirs
// before main returns: a crash at exit would leave it behind.
class ScratchDir {
  public:
    explicit ScratchDir(const std::string& name);
    ~ScratchDir() { remove(); }
    void remove() const;
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& leaf) const { return path_ / leaf; }

  private:
    std::filesystem::path path_;
};

// The measuring process: this program re-run as `program --rss-child args...`, its standard
// error silenced. Returns the numbers it printed on standard output; empty when it failed.
// The program's main hands such a run to its own child function (see is_rss_child).
std::vector<long> run_rss_child(const std::vector<std::string>& args);
bool is_rss_child(int argc, char** argv);

} // namespace zelvar::bench
