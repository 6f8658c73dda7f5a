#pragma once
// The program's entry: the process arguments become the option map (with the "-", "?" and ":"
// substitutions), the chain is selected, the configuration store is built, and exactly one mode
// runs: offline wallet creation and restore, the desktop interface, the daemon, or one command
// of the command table. Standard streams, the terminal and the working directory are reached
// through an injected EntryIO so that the whole sequence can run inside a test.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zelvar/base/argparse.h"
#include "zelvar/base/plugins.h"
#include "zelvar/base/util.h"
#include "zelvar/commands/commands.h"

namespace zelvar {

class Abstract_Wallet;
class SimpleConfig;
class WalletStorage;

// Ends the run with a status; `text` (when not empty) goes to standard error. Deliberately not
// an Error, so that no handler of command errors can swallow it.
struct ExitRequest {
    int status = 0;
    std::string text;
};

// The process's streams and terminal.
class EntryIO {
  public:
    virtual ~EntryIO() = default;
    // Writes the text as it is (no line feed added) and flushes.
    virtual void out(std::string_view text) = 0;
    virtual void err(std::string_view text) = 0;
    // The whole of standard input, as bytes.
    virtual std::string read_all_stdin() = 0;
    virtual bool stdin_is_terminal() = 0;
    // The prompt on standard output, then one line from standard input; absent at end of input.
    virtual std::optional<std::string> read_line(const std::string& prompt) = 0;
    // A line read without echo from the controlling terminal; without one, the prompt goes to
    // standard error and the line comes from standard input. Absent at end of input.
    virtual std::optional<std::string> read_secret(const std::string& prompt) = 0;
    virtual std::filesystem::path cwd() = 0;

    void out_line(std::string_view text);
    void err_line(std::string_view text);
};

// The real process: stdin/stdout/stderr, /dev/tty with echo switched off during a secret
// prompt (restored on every path, also when SIGINT or SIGTERM arrives meanwhile).
class ProcessIO : public EntryIO {
  public:
    void out(std::string_view text) override;
    void err(std::string_view text) override;
    std::string read_all_stdin() override;
    bool stdin_is_terminal() override;
    std::optional<std::string> read_line(const std::string& prompt) override;
    std::optional<std::string> read_secret(const std::string& prompt) override;
    std::filesystem::path cwd() override;
};

// What one run shares between its steps.
struct EntryContext {
    EntryIO& io;
    // The internal plug-ins handed to the plug-in manager.
    InternalPluginTable plugin_table;
    // Started by init_plugins; stopped and joined by run_main before it returns.
    std::shared_ptr<Plugins> plugins;
};

// The words after the program name, after the "-psn" filter, the "help" rewrite and the
// "-", "?" and ":" substitutions; `substituted[i]` tells whether word i was produced by one.
struct ArgumentWords {
    std::vector<std::string> words;
    std::vector<bool> substituted;
};
ArgumentWords prepare_arguments(std::vector<std::string> args, EntryIO& io);
// Inserts "gui" first unless a help option or a subcommand name is among the words.
void insert_default_subcommand(ArgumentWords& words, const argparse::ArgumentParser& parser);

// The secret values given literally on the command line, as the names the warning uses
// ("--password", "text", ...), in a stable order.
std::vector<std::string> literal_secrets(const argparse::ParseResult& parsed,
                                         const ArgumentWords& words);
std::string secret_warning(const std::string& name);

// Parsed arguments → option map (fails with ExitRequest for the chain and url checks). Selects
// the chain and the verbosity as side effects.
json process_config_options(const argparse::ParseResult& parsed, const std::filesystem::path& cwd,
                            EntryIO& io);

void print_result(const std::optional<json>& result, EntryIO& io);

// Absent for an empty answer; ExitRequest "Error: Passwords do not match." on a difference.
std::optional<std::string> prompt_password(EntryIO& io, const std::string& prompt,
                                           bool confirm = true);

// The password decision of one command-line run.
struct PasswordNeedInput {
    bool requires_wallet = false;
    bool requires_password = false;
    bool file_encrypted = false;
    bool use_encryption = false; // the storage's flag
    bool daemon_running = false;
};
bool password_needed(const PasswordNeedInput& in);
// The table entry used for this run, with the --privkey and --unsigned adjustments.
Command adjusted_command(const Command& entry, const json& config_options);

// The narrow view of a running daemon the entry needs: its JSON-RPC methods. The finder answers
// absent when no daemon runs in the data directory, and ends the run when one holds its lock
// but cannot be talked to.
class DaemonClient {
  public:
    virtual ~DaemonClient() = default;
    virtual std::optional<json> call(const std::string& method, const json& config_options) = 0;
};
std::shared_ptr<DaemonClient> get_server(const SimpleConfig& config, double timeout_seconds);

std::optional<json> run_gui(EntryContext& ctx, const std::shared_ptr<SimpleConfig>& config,
                            json& config_options);
std::optional<json> run_daemon(EntryContext& ctx, const std::shared_ptr<SimpleConfig>& config,
                               json& config_options);
void init_daemon(EntryContext& ctx, json& config_options);
std::optional<json> run_start(EntryContext& ctx, const std::shared_ptr<SimpleConfig>& config,
                              json& config_options);
std::optional<json> run_cmdline(EntryContext& ctx, const std::shared_ptr<SimpleConfig>& config,
                                json& config_options);
// Returns the entry used for the run.
Command init_cmdline(EntryContext& ctx, json& config_options, bool server_running);
std::optional<json> run_offline_command(EntryContext& ctx, const Command& cmd,
                                        const std::shared_ptr<SimpleConfig>& config,
                                        json& config_options);
void init_plugins(EntryContext& ctx, const std::shared_ptr<SimpleConfig>& config,
                  const std::string& gui_name);

// `create` and `restore`: always ends with ExitRequest (status 0 after "Wallet saved in").
[[noreturn]] void run_non_rpc(EntryContext& ctx, const std::shared_ptr<SimpleConfig>& config);
std::shared_ptr<Abstract_Wallet> create_wallet(EntryContext& ctx, SimpleConfig& config,
                                               const std::shared_ptr<WalletStorage>& storage);
// Unless "offline" is set, the restored wallet is synchronised once over a network of its own.
std::shared_ptr<Abstract_Wallet> restore_wallet(EntryContext& ctx,
                                                const std::shared_ptr<SimpleConfig>& config,
                                                const std::shared_ptr<WalletStorage>& storage);

// The whole run after the process set-up; returns the exit status. Stops the threads it
// started before returning.
int run_main(const std::vector<std::string>& args, EntryIO& io,
             InternalPluginTable plugin_table = {});

// The program as a process: the set-up every start needs (random source check, signals, thread
// hook, curve backend, script protocols, wallet registries, main-thread token), run_main on the
// process's streams, then the stop of background threads. Every executable that runs the
// program calls this, so their start-ups cannot drift apart. Returns the exit status, or ends
// the process at once when threads outlive their stop. `register_interfaces` fills the table of
// interfaces (the core never names them) before anything runs.
int program_main(std::vector<std::string> args, InternalPluginTable plugin_table,
                 const std::function<void()>& register_interfaces = {});

} // namespace zelvar
