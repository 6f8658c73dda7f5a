#pragma once
// The full-screen terminal interface: one wallet in six tabs (History, Send, Receive,
// Addresses, Contacts, Banner), with the balance and network state on the bottom line. It runs
// on the main thread in the in-process daemon's interface slot; only that thread touches the
// terminal.

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zelvar/commands/daemon.h"
#include "zelvar/network/network_events.h"

namespace zelvar {
class Abstract_Wallet;
class Network;
struct Contact;
} // namespace zelvar

namespace zelvar::text {

// Adds "text" to the interface table.
void register_text_gui();

// The terminal in curses mode for the object's lifetime: the locale's character type, no echo,
// keypad keys, colours and a hidden cursor. The destructor restores the terminal on every path,
// raw mode included. Standard error is silenced meanwhile: warnings would write over the screen.
class CursesSession {
  public:
    CursesSession();
    ~CursesSession();
    CursesSession(const CursesSession&) = delete;
    CursesSession& operator=(const CursesSession&) = delete;
    // The terminal encoding is UTF-8.
    bool utf8() const { return utf8_; }

  private:
    bool utf8_ = false;
    int saved_stderr_ = -1;
};

// One key: a character (with `function` false) or a curses key code.
struct Key {
    bool function = false;
    int code = 0;
    bool is(int c) const { return !function && code == c; }
    bool is_key(int k) const { return function && code == k; }
};

class MavrinGui : public GuiBase {
  public:
    // Opens the configured wallet (a password is asked for first when the file is encrypted),
    // starts it on the daemon's network and hands it to the daemon. A missing file or a wrong
    // password ends the run before the screen starts.
    MavrinGui(std::shared_ptr<SimpleConfig> config, Daemon& daemon,
              std::shared_ptr<Plugins> plugins);
    ~MavrinGui() override;
    void main() override;
    bool supports_new_window() const override { return false; }

    // A dialog item: type "str", "password", "satoshis", "list" or "button".
    struct Item {
        std::string label;
        std::string type;
        std::optional<std::string> value;
        std::vector<std::string> choices;
    };

  private:
    using Values = std::map<std::string, std::string>;

    void run_tab(int i);
    // Consumes the keys every tab shares; returns false for a key the tab handles.
    bool main_command(const Key& key);
    // One key, or none after the key-wait interval; at the end of the input, none at once and
    // the interface quits.
    std::optional<Key> read_key();
    // Blocks until a key arrives (or the process is asked to quit, or the input ends).
    std::optional<Key> wait_key();
    void refresh();

    void print_history();
    void print_send_tab();
    void print_receive();
    void print_addresses();
    void print_contacts();
    void print_banner();
    void print_list(const std::vector<std::string>& lines, const std::string& header);
    void print_qr(const std::string& data);

    void run_send_tab(const Key& key);
    void run_contacts_tab(const Key& key);
    std::string edit_str(const std::string& target, const Key& key, bool is_num = false) const;

    void update_history();
    std::vector<Contact> contact_list() const;
    void do_send();
    void do_clear();
    void show_message(const std::string& text, bool wait = true);
    std::pair<Values, bool> run_dialog(const std::string& title, std::vector<Item> items,
                                       int interval = 2, bool buttons = false, int y_pos = 3);
    Values run_popup(const std::string& title, const std::vector<std::string>& labels);
    void network_dialog();
    void settings_dialog();
    std::optional<std::string> password_dialog();
    std::string get_string(int y, int x);

    // Draws visible text, clipped to the window; off-screen parts are dropped.
    void put(void* win, int y, int x, const std::string& text, int attr = 0) const;

    std::shared_ptr<SimpleConfig> config_;
    std::shared_ptr<Network> network_;
    std::shared_ptr<Abstract_Wallet> wallet_;

    std::unique_ptr<CursesSession> session_;
    int maxy_ = 0, maxx_ = 0;
    int tab_ = 0;
    int pos_ = 0, maxpos_ = 1;
    int popup_pos_ = 0;
    bool input_ended_ = false;
    std::string str_recipient_, str_description_, str_amount_, str_fee_;
    std::optional<std::vector<std::string>> history_;
    int history_maxx_ = 0; // the screen width the lines were built for

    // Set from the network thread; the main loop rebuilds the history before the next key.
    std::shared_ptr<std::atomic<bool>> history_stale_;
    EventCallback callback_;
};

} // namespace zelvar::text
