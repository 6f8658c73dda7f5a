/*
 * Draws the wallet as a full-screen curses program with six tabs and turns key presses into
 * wallet, network and configuration calls. main() opens the terminal session and loops: run_tab()
 * redraws the current tab from scratch, waits about a tenth of a second for a key, and offers it
 * to main_command() before the tab's own handler. The number in tab_ steers the loop and -1 ends
 * it, while pos_ and maxpos_, the selected row and its limit, are shared by the tabs. Dialogs run
 * a nested key loop with their own popup_pos_ and return a map of what was edited. Network events
 * only set an atomic flag, which makes a later turn rebuild the cached history.
 */
#include "zelvar_gui/text/text_gui.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <clocale>
#include <csignal>
#include <ctime>
#include <cwctype>
#include <fcntl.h>
#include <langinfo.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

// The wide-character calls, and functions instead of macros (refresh, timeout, … would
// otherwise rewrite member names).
#define NCURSES_WIDECHAR 1
#define NCURSES_NOMACROS 1
#include <curses.h>
#include <qrencode.h>

#include "zelvar/base/decimal.h"
#include "zelvar/base/simple_config.h"
#include "zelvar/base/unicode.h"
#include "zelvar/chain/address.h"
#include "zelvar/chain/formatting.h"
#include "zelvar/commands/commands.h"
#include "zelvar/commands/entry.h"
#include "zelvar/network/network.h"
#include "zelvar/network/server_list.h"
#include "zelvar/payments/contacts.h"
#include "zelvar/wallet/storage.h"
#include "zelvar/wallet/wallet.h"
#include "zelvar/wallet/wallet_kinds.h"
#include "zelvar_gui/text/text_layout.h"

namespace zelvar::text {

namespace {

// The position in this list is the tab's number: the switch in run_tab() and the jump to the Send
// tab in run_contacts_tab() rely on the same order.
const std::vector<std::string> kTabNames = {"History",   "Send",     "Receive",
                                            "Addresses", "Contacts", "Banner"};
// Must equal the length of kTabNames, which refresh() indexes up to this number without a check.
constexpr int kNumTabs = 6;
// How long a key is waited for before the loop redraws (and picks up network news).
constexpr int kKeyWaitMs = 100;

// SIGTERM and SIGHUP end the loop through its normal exit, which restores the terminal.
std::atomic<bool> quit_requested{false};
// Sets a flag and nothing more, because a handler can interrupt the program in the middle of a
// curses or memory call. run_tab() and wait_key() test the flag between key waits.
extern "C" void request_quit(int) { quit_requested = true; }

// Holds the two handlers while main() runs and puts the former ones back afterwards. main() closes
// the curses session before this object goes, so a late signal cannot end the process with the
// terminal still in raw mode.
class QuitSignals {
  public:
    QuitSignals() {
        // Cleared before the handlers go in: a flag left from an earlier run would end this one at
        // once, and clearing it later could lose a signal that had just arrived.
        quit_requested = false;
        // The zeroed flags leave out SA_RESTART, so a signal cuts a waiting poll() short and the
        // loop sees the flag without waiting out its time.
        struct sigaction sa = {};
        sa.sa_handler = request_quit;
        sigemptyset(&sa.sa_mask);
        ::sigaction(SIGTERM, &sa, &old_term_);
        ::sigaction(SIGHUP, &sa, &old_hup_);
    }
    ~QuitSignals() {
        ::sigaction(SIGTERM, &old_term_, nullptr);
        ::sigaction(SIGHUP, &old_hup_, nullptr);
    }
    // A copy would restore the former handlers a second time, and too early.
    QuitSignals(const QuitSignals&) = delete;
    QuitSignals& operator=(const QuitSignals&) = delete;

  private:
    struct sigaction old_term_ = {}, old_hup_ = {};
};

// Every piece between separators, empty ones included ("a::b" gives three).
std::vector<std::string> split_on(const std::string& text, char sep) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (true) {
        const size_t at = text.find(sep, start);
        // Without a further separator the count is npos, which takes the rest of the text. Empty
        // text therefore gives one empty piece, not an empty list.
        parts.push_back(text.substr(start, at == std::string::npos ? at : at - start));
        if (at == std::string::npos)
            return parts;
        start = at + 1;
    }
}

// Whether the input has ended: readable at once with nothing to read (end of file, a hang-up,
// /dev/null), or no longer open.
bool input_at_end(int fd) {
    pollfd p{fd, POLLIN, 0};
    // A failed poll, for example one interrupted by a signal, says nothing about the input and
    // must not end the interface.
    if (::poll(&p, 1, 0) < 0)
        return false;
    if (p.revents & POLLNVAL)
        return true;
    if (!(p.revents & (POLLIN | POLLHUP | POLLERR)))
        return false;
    // A terminal with a key waiting reports at least one byte, so it has not ended; at end of file
    // the count is zero. A descriptor that does not know the request, such as /dev/null, counts as
    // ended too.
    int pending = 0;
    return ::ioctl(fd, FIONREAD, &pending) != 0 || pending == 0;
}

// A remainder that is never negative, so that a selection moved above the first row wraps to the
// last: floor_mod(-1, 6) is (-1 + 6) % 6 = 5, where plain % would give -1. An empty list (n of 0)
// gives 0 instead of a division by zero.
int floor_mod(int a, int n) { return n <= 0 ? 0 : ((a % n) + n) % n; }

// Enter may arrive as a line feed, a carriage return or the keypad's own key code.
bool is_enter(const Key& k) { return k.is(10) || k.is(13) || k.is_key(KEY_ENTER); }
bool is_backspace(const Key& k) { return k.is(8) || k.is(127) || k.is_key(KEY_BACKSPACE); }

WINDOW* win_of(void* w) { return static_cast<WINDOW*>(w); }

// Removes the last code point, not the last byte.
void pop_code_point(std::string& s) {
    // Bytes of the form 10xxxxxx continue a UTF-8 character. For "é" (C3 A9) the loop drops A9 and
    // the step after it drops the lead byte C3; for a plain letter the loop does nothing.
    while (!s.empty() && (static_cast<unsigned char>(s.back()) & 0xC0) == 0x80)
        s.pop_back();
    if (!s.empty())
        s.pop_back();
}

// A key as text: printable characters as themselves, control keys in their caret form, other
// keys by their curses name.
std::string printable(const Key& k) {
    if (k.function) {
        const char* name = ::keyname(k.code);
        return name ? name : "";
    }
    if (k.code < 0x20 || k.code == 0x7f) {
        const char* u = ::unctrl(static_cast<chtype>(k.code));
        return u ? u : "";
    }
    // Surrogates and values beyond Unicode's range are not characters that UTF-8 can hold. The
    // empty result makes edit_str() leave its text as it was.
    if (k.code < 0 || k.code > 0x10FFFF || (k.code >= 0xD800 && k.code <= 0xDFFF))
        return "";
    if (!::iswprint(static_cast<wint_t>(k.code))) {
        const char* name = ::key_name(static_cast<wchar_t>(k.code));
        return name ? name : "";
    }
    return unicode::encode_utf8(std::u32string(1, static_cast<char32_t>(k.code)));
}

// Local time in 16 characters, which fits the buffer with room to spare. A transaction without
// confirmations shows a word instead of a time, and a time that cannot be converted shows dashes.
std::string date_text(const history::TxHistory& item) {
    if (item.conf <= 0)
        return "unconfirmed";
    const std::time_t t = static_cast<std::time_t>(item.timestamp);
    std::tm tm = {};
    char buf[32];
    if (!::localtime_r(&t, &tm) || std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &tm) == 0)
        return "------";
    return buf;
}

// The screen initscr() made, held here instead of read from ncurses' variable: the program then
// refers to no data of the library, which is opened only when this interface starts.
WINDOW* g_screen = nullptr;

} // namespace

// ---------------------------------------------------------------------------------------------
// Terminal

CursesSession::CursesSession() {
    // Only the character type: numbers keep the "C" forms the whole process relies on.
    std::setlocale(LC_CTYPE, "");
    // The codeset is that of the locale set just above, so the two calls cannot change places;
    // initscr() further down also needs the locale in place to handle wide characters.
    const char* codeset = ::nl_langinfo(CODESET);
    utf8_ = codeset && std::string(codeset) == "UTF-8";
    // Standard error goes to /dev/null while curses owns the screen, since a stray message would
    // be written across the drawing. The flush sends text already buffered to the real stream
    // first, and the duplicate lets the destructor bring that stream back.
    std::fflush(stderr);
    saved_stderr_ = ::dup(STDERR_FILENO);
    const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null_fd >= 0) {
        ::dup2(null_fd, STDERR_FILENO);
        ::close(null_fd);
    }
    // Everything below works on the window made here, and so do the drawing methods, so a session
    // must exist before they run.
    g_screen = ::initscr();
    ::noecho();
    ::keypad(g_screen, TRUE);
    // Escape alone must not wait a second for the rest of a key sequence.
    ::set_escdelay(50);
    // Pair 1 marks input fields, pair 2 buttons and pair 3 the QR code, whose dark modules must be
    // black on white. The drawing code refers to these numbers directly.
    if (::has_colors()) {
        ::start_color();
        ::use_default_colors();
        ::init_pair(1, COLOR_WHITE, COLOR_BLUE);
        ::init_pair(2, COLOR_WHITE, COLOR_CYAN);
        ::init_pair(3, COLOR_BLACK, COLOR_WHITE);
    }
    ::wborder(g_screen, 0, 0, 0, 0, 0, 0, 0, 0);
    ::curs_set(0);
    ::wtimeout(g_screen, kKeyWaitMs);
}

// Undoes the modes, including the raw mode that main() sets after construction. Standard error
// comes back only after endwin(), so that later messages land on the normal screen.
CursesSession::~CursesSession() {
    ::noraw();
    ::keypad(g_screen, FALSE);
    ::echo();
    ::endwin();
    // Negative when the duplicate could not be made; there is then no stream to put back.
    if (saved_stderr_ >= 0) {
        ::dup2(saved_stderr_, STDERR_FILENO);
        ::close(saved_stderr_);
    }
}

// ---------------------------------------------------------------------------------------------
// Construction

MavrinGui::MavrinGui(std::shared_ptr<SimpleConfig> config, Daemon& daemon,
                     std::shared_ptr<Plugins> plugins)
    : config_(std::move(config)), network_(daemon.network) {
    (void)plugins;
    // These checks run before curses starts, which happens in main(), so the error and the
    // password prompt use the plain terminal.
    auto storage = std::make_shared<WalletStorage>(config_->get_wallet_path());
    if (!storage->file_exists())
        throw ExitRequest{1, "Wallet not found. try 'zelvar create'"};
    // The storage has to be decrypted before the wallet is built from it below.
    if (storage->is_encrypted()) {
        ProcessIO io;
        storage->decrypt(io.read_secret("Password:").value_or(""));
    }
    wallet_ = Wallet(storage);
    // Loaded like any other wallet: the command line reaches it, a load of the same path gets
    // this instance, and the daemon's shutdown stops and saves it. One the daemon already holds
    // for the path is attached already and is used instead.
    if (auto held = daemon.add_wallet(wallet_); held != wallet_)
        wallet_ = held;
    else if (network_)
        wallet_->start_threads(network_);
    // Offline there is neither flag nor callback, so both pointers stay null; run_tab() and the
    // destructor test for that.
    if (network_) {
        // The callback holds the flag weakly and does not touch the interface object. A call that
        // arrives while the interface is being destroyed finds the flag gone and does nothing, and
        // one from another thread only writes an atomic.
        history_stale_ = std::make_shared<std::atomic<bool>>(false);
        std::weak_ptr<std::atomic<bool>> stale = history_stale_;
        callback_ = make_event_callback(
            [stale](const std::string&, const EventArgs&) {
                if (auto flag = stale.lock())
                    *flag = true;
            },
            "text interface");
        network_->register_callback(callback_, {"wallet_updated", "blockchain_updated"});
    }
}

// Unregisters with the same callback object that was registered, which is why it is kept as a
// member.
MavrinGui::~MavrinGui() {
    if (network_ && callback_)
        network_->unregister_callback(callback_);
}

// ---------------------------------------------------------------------------------------------
// Main loop

void MavrinGui::main() {
    QuitSignals signals;
    // The session is made here and not in the constructor, so that the terminal is taken over only
    // while the loop runs.
    session_ = std::make_unique<CursesSession>();
    ::raw();
    set_verbosity(false);
    try {
        // run_tab() returns at once unless its number is the current tab. A move to a later tab is
        // reached in the same pass and a move back in the next: going from tab 4 to tab 1, the
        // pass runs out at 5 and the following one stops at 1.
        while (tab_ != -1 && !quit_requested)
            for (int i = 0; i < kNumTabs; ++i)
                run_tab(i);
    } catch (...) {
        // The terminal and standard error are restored before the exception travels on; otherwise
        // its message would go to /dev/null or onto the curses screen.
        session_.reset();
        throw;
    }
    session_.reset();
}

// Stays in this tab until a key, a signal or the end of the input changes tab_ or the quit flag.
// Each turn starts from an erased window, so the print methods need not clear what they drew
// before.
void MavrinGui::run_tab(int i) {
    while (tab_ == i && !quit_requested) {
        // Read on each turn, which is how a resized terminal takes effect: KEY_RESIZE itself does
        // nothing but start a new turn.
        getmaxyx(g_screen, maxy_, maxx_);
        // The flag is read and cleared in one step, before the history is rebuilt. An event that
        // arrives during the rebuild sets it again and is picked up on the next turn.
        if (history_stale_ && history_stale_->exchange(false))
            history_.reset();
        ::werase(g_screen);
        switch (i) {
        case 0:
            print_history();
            break;
        case 1:
            print_send_tab();
            break;
        case 2:
            print_receive();
            break;
        case 3:
            print_addresses();
            break;
        case 4:
            print_contacts();
            break;
        default:
            print_banner();
            break;
        }
        refresh();
        const std::optional<Key> key = read_key();
        // No key, or a key already used by main_command(), leads to a redraw. A dialog opened from
        // there has closed by now, and the redraw covers the place where it stood.
        if (!key || main_command(*key))
            continue;
        if (i == 1)
            run_send_tab(*key);
        else if (i == 4)
            run_contacts_tab(*key);
        // The other tabs have no keys of their own.
    }
}

// Returns one key, or nothing after about kKeyWaitMs. Nothing is a normal answer that lets the
// caller redraw; the real end of the input sets input_ended_ and tab_ so that both run_tab() and
// wait_key() stop.
std::optional<Key> MavrinGui::read_key() {
    if (input_ended_)
        return std::nullopt;
    const auto start = std::chrono::steady_clock::now();
    wint_t ch = 0;
    const int r = ::wget_wch(g_screen, &ch);
    // KEY_CODE_YES marks a function key, whose code may equal that of an ordinary character; Key
    // keeps the mark so that is() and is_key() can tell them apart.
    if (r != ERR)
        return Key{r == KEY_CODE_YES, static_cast<int>(ch)};
    // Curses answers "no key" at once when the input has ended; that ends the interface as the
    // quit keys do.
    if (input_at_end(STDIN_FILENO)) {
        input_ended_ = true;
        tab_ = -1;
        return std::nullopt;
    }
    // Curses may also come back early (a signal); the caller redraws only after the full wait,
    // cut short by a key.
    const auto left = std::chrono::milliseconds(kKeyWaitMs) -
                      std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now() - start);
    if (left.count() > 0) {
        // Waits out the remaining time without reading: a key that arrives now stays in the input
        // for the next call. If curses came back after 10 ms, this waits up to 90 more, so early
        // returns do not turn the loop into a busy one.
        pollfd input{STDIN_FILENO, POLLIN, 0};
        ::poll(&input, 1, static_cast<int>(left.count()));
    }
    return std::nullopt;
}

// Waits for a key without a time limit, on behalf of dialogs and messages. Nothing means that the
// program is ending, and run_dialog() treats it as a cancel. Resizes are skipped because they are
// not something the user typed.
std::optional<Key> MavrinGui::wait_key() {
    while (!quit_requested && !input_ended_) {
        std::optional<Key> k = read_key();
        if (k && !k->is_key(KEY_RESIZE))
            return k;
    }
    return std::nullopt;
}

// Returns true when the key was used, and the tab's handler then does not see it. Left and Right
// therefore change the tab even while a field of the Send tab is selected.
bool MavrinGui::main_command(const Key& k) {
    if (k.is_key(KEY_RIGHT))
        tab_ = (tab_ + 1) % kNumTabs;
    else if (k.is_key(KEY_LEFT))
        tab_ = (tab_ + kNumTabs - 1) % kNumTabs;
    else if (k.is_key(KEY_DOWN) || k.is(9))
        ++pos_;
    else if (k.is_key(KEY_UP))
        --pos_;
    // Ctrl-W, Ctrl-C, Ctrl-X, Ctrl-Q: raw mode delivers them as codes, never as signals.
    else if (k.is(23) || k.is(3) || k.is(24) || k.is(17))
        tab_ = -1;
    else if (k.is(14))
        network_dialog();
    else if (k.is(19))
        settings_dialog();
    else if (k.is_key(KEY_RESIZE)) {
        // The next turn reads the size again and redraws; nothing is typed.
    } else
        return false;
    // Keeps pos_ from 0 to maxpos_ - 1; with an empty list the inner min gives -1 and the outer
    // max lifts it to 0. After a change of tab maxpos_ is still the former tab's, so users of pos_
    // also apply floor_mod(): row 39 of a long list becomes row 0 among three contacts.
    pos_ = std::max(0, std::min(pos_, maxpos_ - 1));
    return true;
}

// Draws the frame after the tab's content and the titles and status after the frame, since they
// sit on its top and bottom lines.
void MavrinGui::refresh() {
    if (tab_ == -1)
        return;
    ::wborder(g_screen, 0, 0, 0, 0, 0, 0, 0, 0);
    StatusState s;
    s.online = network_ != nullptr;
    if (network_) {
        s.connected = network_->is_connected();
        s.up_to_date = wallet_->is_up_to_date();
        // The balance and the unverified count are asked for only once the wallet has caught up
        // with a connected server; until then they keep their defaults.
        if (s.connected && s.up_to_date) {
            s.balance = wallet_->get_balance();
            s.unverified = wallet_->get_unverified_tx_pending_count();
        }
    }
    put(g_screen, maxy_ - 1, 3, status_text(s));
    int x = 2;
    for (int i = 0; i < kNumTabs; ++i) {
        put(g_screen, 0, x, " " + kTabNames[i] + " ", tab_ == i ? A_BOLD : 0);
        // One space on either side of the name: " History " starts at column 2 and takes 9
        // columns, so " Send " starts at 11.
        x += static_cast<int>(kTabNames[i].size()) + 2;
    }
    put(g_screen, maxy_ - 1, maxx_ - 30, "Settings Network Quit");
    ::wrefresh(g_screen);
}

// Writes text at a cell of a window, cut to the columns left in it: at column 15 of a 50-column
// window 35 remain. A start outside the window draws nothing, so callers need not check for small
// screens; on one under 30 columns, the key hints of refresh() are simply left out.
void MavrinGui::put(void* w, int y, int x, const std::string& text, int attr) const {
    WINDOW* win = win_of(w);
    int h = 0, width = 0;
    getmaxyx(win, h, width);
    if (y < 0 || y >= h || x < 0 || x >= width)
        return;
    std::string shown = visible(text, session_ ? session_->utf8() : true);
    if (display_width(shown) > width - x)
        shown = fit_width(shown, width - x);
    // Curses takes wide characters, so the UTF-8 text is decoded into one wchar_t for each code
    // point.
    std::wstring wide;
    for (char32_t c : unicode::decode_utf8(shown))
        wide += static_cast<wchar_t>(c);
    ::wattron(win, attr);
    // The last cell of a window reports ERR after writing it; off-screen is never fatal.
    (void)::mvwaddnwstr(win, y, x, wide.c_str(), -1);
    ::wattroff(win, attr);
}

// ---------------------------------------------------------------------------------------------
// Tabs

void MavrinGui::print_list(const std::vector<std::string>& lines, const std::string& header) {
    // Set even for an empty list, so that main_command() clamps pos_ against the list now on the
    // screen.
    maxpos_ = static_cast<int>(lines.size());
    if (lines.empty())
        return;
    if (!header.empty())
        put(g_screen, 1, 1, fit_width(visible(header), maxx_ - 2));
    const bool utf8 = session_ ? session_->utf8() : true;
    for (int i = 0; i < maxy_ - 4; ++i) {
        const std::string msg = i < maxpos_ ? lines[static_cast<size_t>(i)] : "";
        put(g_screen, i + 2, 1, fit_width(visible(msg, utf8), maxx_ - 2),
            i == floor_mod(pos_, maxpos_) ? A_REVERSE : 0);
    }
}

// Rebuilds the cached lines, newest first. They are laid out for the present screen width, which
// is stored beside them so that print_history() knows when they no longer fit.
void MavrinGui::update_history() {
    const std::array<int, 4> widths = history_widths(maxx_);
    const bool utf8 = session_ ? session_->utf8() : true;
    std::vector<std::string> lines;
    for (const history::TxHistory& item : wallet_->get_history(std::nullopt, /*reverse=*/true)) {
        const std::string label = visible(cut_label(wallet_->get_label(item.tx_hash)), utf8);
        lines.push_back(history_row(
            {date_text(item), label, format_satoshis(item.amount, 0, 8, std::nullopt, false, true),
             format_satoshis(item.balance, 0, 8, std::nullopt, false, true)},
            widths));
    }
    history_ = std::move(lines);
    history_maxx_ = maxx_;
}

void MavrinGui::print_history() {
    // The cache is empty at the start and after a network event. Without it the whole history
    // would be formatted anew on each turn, about ten times a second.
    if (!history_ || history_maxx_ != maxx_)
        update_history();
    print_list(*history_,
               history_row({"Date", "Description", "Amount", "Balance"}, history_widths(maxx_)));
}

void MavrinGui::print_send_tab() {
    put(g_screen, 3, 2, "Pay to");
    put(g_screen, 5, 2, "Description");
    put(g_screen, 7, 2, "Amount");
    put(g_screen, 9, 2, "Fee");
    // Four fields and two buttons. The positions 0 to 5 have the same meaning here and in
    // run_send_tab(), so a new field has to be added to both.
    maxpos_ = 6;
    const int p = floor_mod(pos_, 6);
    const bool utf8 = session_->utf8();
    auto field = [&](int row, const std::string& value, int width, int index) {
        put(g_screen, row, 15, pad_right(visible(value, utf8), width),
            p == index ? A_REVERSE : COLOR_PAIR(1));
    };
    field(3, str_recipient_, 40, 0);
    field(5, str_description_, 40, 1);
    field(7, str_amount_, 15, 2);
    field(9, str_fee_, 15, 3);
    put(g_screen, 12, 15, "[Send]", p == 4 ? A_REVERSE : COLOR_PAIR(2));
    put(g_screen, 12, 25, "[Clear]", p == 5 ? A_REVERSE : COLOR_PAIR(2));
}

void MavrinGui::print_receive() {
    const std::optional<Address> addr = wallet_->get_receiving_address();
    if (!addr)
        return;
    put(g_screen, 2, 1, "Address: " + addr->to_ui_string());
    // With the prefix, so that another wallet can scan it.
    print_qr(addr->to_full_ui_string());
}

void MavrinGui::print_qr(const std::string& data) {
    // Version 0 lets the library choose the smallest code that holds the data. The result is null
    // on failure and is otherwise freed at the end.
    QRcode* qr = ::QRcode_encodeString(data.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1);
    if (!qr)
        return;
    constexpr int quiet = 4;
    const int n = qr->width;
    const std::string dark = session_->utf8() ? "\u2588\u2588" : "##";
    for (int y = -quiet; y < n + quiet; ++y) {
        std::string row;
        for (int x = -quiet; x < n + quiet; ++x) {
            // The lowest bit of a module's byte says whether it is dark. The bounds come first,
            // since x and y run into the margin, where there is no data to read.
            const bool on = y >= 0 && y < n && x >= 0 && x < n && (qr->data[y * n + x] & 1);
            row += on ? dark : "  ";
        }
        put(g_screen, 5 + quiet + y, 5, row, COLOR_PAIR(3));
    }
    ::QRcode_free(qr);
}

void MavrinGui::print_addresses() {
    std::vector<std::string> lines;
    const bool utf8 = session_->utf8();
    for (const Address& addr : wallet_->get_addresses()) {
        // Labels are stored under the address's storage form, as in run_contacts_tab(), not under
        // the form shown on the screen.
        const std::string label = wallet_->get_label_text(addr.to_storage_string()).value_or("");
        lines.push_back(pad_right(addr.to_ui_string(), 45) + "  " +
                        pad_right(visible(label, utf8), 30));
    }
    print_list(lines, pad_right("Address", 45) + "  " + pad_right("Label", 30));
}

std::vector<Contact> MavrinGui::contact_list() const {
    return wallet_->contacts ? wallet_->contacts->get_all() : std::vector<Contact>{};
}

void MavrinGui::print_contacts() {
    std::vector<std::string> lines;
    const bool utf8 = session_->utf8();
    for (const Contact& c : contact_list())
        lines.push_back(pad_right(visible(c.name, utf8), 20) + "   " +
                        pad_right(visible(c.address, utf8), 45) + " ");
    print_list(lines, pad_right("Name", 20) + "   " + pad_right("Address", 45) + " ");
}

void MavrinGui::print_banner() {
    if (!network_)
        return;
    std::string banner = network_->banner();
    // Lines may end in "\r\n"; the carriage returns go first, so that splitting at '\n' leaves
    // clean lines.
    std::erase(banner, '\r');
    if (banner.empty())
        return;
    print_list(split_on(banner, '\n'), "");
}

// ---------------------------------------------------------------------------------------------
// Tab keys

std::string MavrinGui::edit_str(const std::string& target, const Key& key, bool is_num) const {
    std::string out = target;
    if (is_backspace(key)) {
        pop_code_point(out);
        return out;
    }
    // A numeric field takes a single digit or point and ignores other keys. This filters keys
    // only: "1.2.3" can be typed, and whether the whole text is an amount is decided when it is
    // used.
    const std::string s = printable(key);
    if (is_num &&
        !(s.size() == 1 && (std::isdigit(static_cast<unsigned char>(s[0])) || s[0] == '.')))
        return out;
    return out + s;
}

void MavrinGui::run_send_tab(const Key& key) {
    switch (floor_mod(pos_, 6)) {
    case 0:
        str_recipient_ = edit_str(str_recipient_, key);
        break;
    case 1:
        str_description_ = edit_str(str_description_, key);
        break;
    case 2:
        str_amount_ = edit_str(str_amount_, key, true);
        break;
    case 3:
        str_fee_ = edit_str(str_fee_, key, true);
        break;
    case 4:
        if (is_enter(key))
            do_send();
        break;
    default:
        if (is_enter(key))
            do_clear();
        break;
    }
}

void MavrinGui::run_contacts_tab(const Key& key) {
    // One copy serves both the check for an empty list and the choice below, so the contact picked
    // stays valid while the popup runs.
    const std::vector<Contact> contacts = contact_list();
    if (!is_enter(key) || contacts.empty())
        return;
    const Values out = run_popup("Address", {"Copy", "Pay to", "Edit label", "Delete"});
    // The popup moves popup_pos_ and leaves pos_ alone, so the selected contact is still the one
    // Enter was pressed on.
    const Contact& c =
        contacts[static_cast<size_t>(floor_mod(pos_, static_cast<int>(contacts.size())))];
    const auto button = out.find("button");
    // Leaving the popup with 'q' or Escape gives a map without "button".
    if (button == out.end())
        return;
    if (button->second == "Pay to") {
        // Moves to the Send tab with the recipient filled in and the selection on position 2, the
        // amount. The new tab_ ends this tab's loop, and main() goes on to the other one.
        tab_ = 1;
        str_recipient_ = c.address;
        pos_ = 2;
    } else if (button->second == "Edit label") {
        const std::string s = get_string(6 + pos_, 18);
        if (s.empty() || !Address::is_valid(c.address))
            return;
        wallet_->set_label(Address::from_string(c.address).to_storage_string(), s);
    }
    // "Copy" and "Delete" have no effect here.
}

void MavrinGui::do_clear() {
    str_recipient_.clear();
    str_description_.clear();
    str_amount_.clear();
    str_fee_.clear();
}

// Checks the fields first, then the connection, and asks for the password last, so it is not typed
// for a payment that cannot be made. A failure leaves the fields as they are for another try; they
// are cleared only after the payment went out.
void MavrinGui::do_send() {
    if (!Address::is_valid(str_recipient_)) {
        show_message("Invalid Bitcoin address");
        return;
    }
    const Address recipient = Address::from_string(str_recipient_);
    // Gives the amount as a whole number of satoshis. A result that is not an integer and a failed
    // conversion both end as nothing, so the caller has one case to handle.
    auto read_sats = [](const std::string& text) -> std::optional<int64_t> {
        try {
            const json v = satoshis(json(text));
            if (v.is_number_integer())
                return v.get<int64_t>();
        } catch (const std::exception&) {
        }
        return std::nullopt;
    };
    const std::optional<int64_t> amount = read_sats(str_amount_);
    if (!amount) {
        show_message("Invalid Amount");
        return;
    }
    const std::optional<int64_t> fee = read_sats(str_fee_);
    if (!fee) {
        show_message("Invalid Fee");
        return;
    }
    if (!network_) {
        show_message("Offline: the payment cannot be sent.");
        return;
    }
    std::optional<std::string> password;
    if (wallet_->has_password()) {
        password = password_dialog();
        // A cancelled dialog and an empty password both give up the payment without a message.
        if (!password || password->empty())
            return;
    }
    TransactionPtr tx;
    try {
        PaymentOutput output;
        output.type = TYPE_ADDRESS;
        output.destination = recipient;
        output.value = *amount;
        tx = wallet_->mktx({output}, password, *config_, Abstract_Wallet::FeeArg(*fee));
    } catch (const std::exception& e) {
        show_message(e.what());
        return;
    }
    // The broadcast blocks this thread, so the message is drawn without waiting for a key and
    // stays on the screen until something else is drawn over it.
    show_message("Please wait...", false);
    const auto result = network_->broadcast_transaction(*tx);
    if (result && result->first) {
        // Only a payment that went out is described: a label would name one that never did.
        if (!str_description_.empty())
            if (const std::optional<std::string> txid = tx->txid())
                wallet_->set_label(*txid, str_description_);
        show_message("Payment sent.");
        do_clear();
    } else {
        show_message("Error");
    }
}

// ---------------------------------------------------------------------------------------------
// Messages and dialogs

void MavrinGui::show_message(const std::string& text, bool wait) {
    // At most 10 lines by 50 columns, shrunk with the screen but never below one cell. The window
    // may still not be created, and the message is then left out.
    WINDOW* w =
        ::newwin(std::min(10, std::max(maxy_ - 5, 1)), std::min(50, std::max(maxx_ - 5, 1)), 5, 5);
    if (!w)
        return;
    ::werase(w);
    ::wborder(w, 0, 0, 0, 0, 0, 0, 0, 0);
    int row = 2;
    for (const std::string& line : split_on(text, '\n'))
        put(w, row++, 2, line);
    ::wrefresh(w);
    if (wait)
        wait_key();
    ::delwin(w);
}

// Runs a modal window and returns the edited values by label, with true only when [ ok ] was
// chosen. Items lie `interval` lines apart; `buttons` adds ok and cancel as the last two
// positions. A popup has no such buttons and ends with one of its "button" items, whose label is
// returned under "button".
std::pair<MavrinGui::Values, bool> MavrinGui::run_dialog(const std::string& title,
                                                         std::vector<Item> items, int interval,
                                                         bool buttons, int y_pos) {
    popup_pos_ = 0;
    const int num = static_cast<int>(items.size());
    const int height = 5 + num * interval + (buttons ? 2 : 0);
    // A small screen gets a smaller window rather than none.
    WINDOW* w = ::newwin(std::max(1, std::min(height, maxy_ - y_pos)),
                         std::max(1, std::min(50, maxx_ - 5)), y_pos, 5);
    if (!w)
        return {{}, false};
    const int numpos = num + (buttons ? 2 : 0);
    const bool utf8 = session_->utf8();
    // Holds only what the user changed. A label missing here means an untouched item, and callers
    // then keep the former value.
    Values out;
    while (true) {
        ::werase(w);
        ::wborder(w, 0, 0, 0, 0, 0, 0, 0, 0);
        put(w, 0, 2, title);
        const int sel = floor_mod(popup_pos_, numpos);
        for (int i = 0; i < num; ++i) {
            const Item& item = items[static_cast<size_t>(i)];
            if (item.value) {
                std::string value = visible(*item.value, utf8);
                // One star for each code point, not for each byte, so an accented letter does not
                // show as two.
                if (item.type == "password")
                    value = std::string(unicode::decode_utf8(value).size(), '*');
                put(w, 2 + interval * i, 2, item.label);
                put(w, 2 + interval * i, 15, pad_right(value, 20),
                    sel == i ? A_REVERSE : COLOR_PAIR(1));
            } else {
                put(w, 2 + interval * i, 2, item.label, sel == i ? A_REVERSE : 0);
            }
        }
        if (buttons) {
            const int row = 5 + interval * (num - 1);
            put(w, row, 10, "[  ok  ]", sel == numpos - 2 ? A_REVERSE : COLOR_PAIR(2));
            put(w, row, 25, "[cancel]", sel == numpos - 1 ? A_REVERSE : COLOR_PAIR(2));
        }
        ::wrefresh(w);
        const std::optional<Key> key = wait_key();
        if (!key || key->is('q') || key->is(27))
            break;
        if (key->is_key(KEY_LEFT) || key->is_key(KEY_UP)) {
            --popup_pos_;
            continue;
        }
        if (key->is_key(KEY_RIGHT) || key->is_key(KEY_DOWN)) {
            ++popup_pos_;
            continue;
        }
        // Without buttons numpos equals num, so sel stays below num and this branch is not taken.
        if (buttons && sel >= num) {
            if (!is_enter(*key))
                continue; // other keys on the two buttons do nothing
            ::delwin(w);
            if (sel == numpos - 2)
                return {out, true};
            // Cancel returns an empty map, so edits made before it cannot be used by mistake.
            return {{}, false};
        }
        Item& item = items[static_cast<size_t>(sel)];
        if (item.type == "str" || item.type == "password" || item.type == "satoshis") {
            item.value = edit_str(item.value.value_or(""), *key, item.type == "satoshis");
            out[item.label] = *item.value;
        } else if (item.type == "list" && !item.choices.empty()) {
            auto it = std::find(item.choices.begin(), item.choices.end(), item.value.value_or(""));
            // A value that is not among the choices counts as the first, so the key moves on to
            // the second. After the last choice the remainder returns to the first.
            const size_t j =
                it == item.choices.end() ? 0 : static_cast<size_t>(it - item.choices.begin());
            item.value = item.choices[(j + 1) % item.choices.size()];
            out[item.label] = *item.value;
        } else if (item.type == "button") {
            out["button"] = item.label;
            break;
        }
    }
    ::delwin(w);
    return {out, false};
}

MavrinGui::Values MavrinGui::run_popup(const std::string& title,
                                       const std::vector<std::string>& labels) {
    std::vector<Item> items;
    for (const std::string& label : labels)
        items.push_back(Item{label, "button", std::nullopt, {}});
    // The selected list row is on screen line pos_ + 2, so the popup opens just below it. The
    // second result is dropped: it concerns the ok button, which a popup lacks.
    return run_dialog(title, std::move(items), 1, false, pos_ + 3).first;
}

void MavrinGui::network_dialog() {
    if (!network_)
        return;
    // These are the present settings; whatever the user leaves alone is passed back unchanged at
    // the end.
    const Network::Parameters params = network_->get_parameters();
    const std::string srv = params.auto_connect
                                ? "auto-connect"
                                : params.host + ":" + params.port + ":" + params.protocol;
    // The password is its own, masked item: the proxy text never shows it.
    const ProxyFields proxy_fields = split_proxy(json_string(config_->get("proxy")));
    auto [out, ok] =
        run_dialog("Network",
                   {Item{"server", "str", srv, {}}, Item{"proxy", "str", proxy_fields.proxy, {}},
                    Item{"password", "password", proxy_fields.password, {}}},
                   2, true);
    if (!ok)
        return;
    std::string host = params.host, port = params.port, protocol = params.protocol;
    bool auto_connect = params.auto_connect;
    // Empty both when the server was not edited and when its text was deleted; in either case the
    // present server stays.
    const std::string server = out.count("server") ? out["server"] : "";
    if (!server.empty()) {
        // Choosing auto-connect keeps the former host, port and protocol in the call and changes
        // only the switch.
        auto_connect = server == "auto-connect";
        if (!auto_connect) {
            const std::vector<std::string> parts = split_on(server, ':');
            if (parts.size() != 3) {
                show_message("Error:" + server + "\nIn doubt, type \"auto-connect\"");
                return;
            }
            host = parts[0];
            port = parts[1];
            protocol = parts[2];
        }
    }
    // A password counts as soon as it was edited, even if emptied, which is how it can be removed;
    // the proxy text counts only when it is not empty.
    const bool proxy_entered =
        (out.count("proxy") && !out["proxy"].empty()) || out.count("password");
    if (server.empty() && !proxy_entered)
        return;
    std::optional<ProxySettings> proxy = params.proxy;
    if (proxy_entered) {
        // Takes each half from the edits or else from the stored setting, so changing the password
        // alone keeps the proxy, and the other way round.
        const ProxyFields entered{out.count("proxy") ? out["proxy"] : proxy_fields.proxy,
                                  out.count("password") ? out["password"] : proxy_fields.password};
        if (const std::optional<std::string> text = join_proxy(entered))
            proxy = deserialize_proxy(json(*text));
    }
    network_->set_parameters(host, port, protocol, proxy, auto_connect);
}

void MavrinGui::settings_dialog() {
    const std::string fee = decimal_coin_text(config_->fee_per_kb());
    auto [out, ok] = run_dialog("Settings", {Item{"Default fee", "satoshis", fee, {}}}, 2, true);
    if (!ok)
        return;
    const auto it = out.find("Default fee");
    // Pressing ok without editing leaves the label out of the map, and the stored fee is not
    // written again.
    if (it == out.end() || it->second.empty())
        return;
    try {
        const json sats = satoshis(json(it->second));
        // Thrown so that a result that is not a whole number ends in the same message as a failed
        // conversion.
        if (!sats.is_number_integer())
            throw ValueError("not a number");
        config_->set_key("fee_per_kb", sats, true);
    } catch (const std::exception&) {
        show_message("Invalid Fee");
    }
}

// Gives nothing when the dialog was cancelled and also when ok was pressed without typing, because
// an untouched item is not in the map.
std::optional<std::string> MavrinGui::password_dialog() {
    auto [out, ok] =
        run_dialog("Password", {Item{"Password", "password", std::string(), {}}}, 2, true);
    if (!ok)
        return std::nullopt;
    const auto it = out.find("Password");
    return it == out.end() ? std::nullopt : std::optional<std::string>(it->second);
}

// Reads a line of up to 20 characters at the given place on the main screen. Cursor, echo and an
// unlimited wait are switched on for the line editor and switched back before returning; without
// the last, read_key() would block and the screen would stop updating.
std::string MavrinGui::get_string(int y, int x) {
    ::curs_set(1);
    ::echo();
    put(g_screen, y, x, std::string(20, ' '), A_REVERSE);
    ::wmove(g_screen, y, x);
    ::wattron(g_screen, A_REVERSE);
    ::wtimeout(g_screen, -1);
    // Room for 20 characters and the closing zero. The buffer starts zeroed, so the loop below
    // finds an end in any case.
    std::vector<wint_t> buf(21, 0);
    std::string s;
    // Read in the terminal's encoding and decoded by curses into wide characters.
    if (::wgetn_wstr(g_screen, buf.data(), 20) != ERR) {
        std::u32string cps;
        for (wint_t c : buf) {
            if (c == 0)
                break;
            // Leaves out values that are not Unicode characters, which the UTF-8 encoder is not
            // given.
            if (c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF))
                cps += static_cast<char32_t>(c);
        }
        s = unicode::encode_utf8(cps);
    }
    ::wtimeout(g_screen, kKeyWaitMs);
    ::wattroff(g_screen, A_REVERSE);
    ::noecho();
    ::curs_set(0);
    return s;
}

// ---------------------------------------------------------------------------------------------

void register_text_gui() {
    // No prepare step is passed, unlike for "qt", where that step loads a module and adds its
    // plug-in factories; this interface has neither, and its constructor ignores the plug-ins.
    register_gui("text",
                 [](std::shared_ptr<SimpleConfig> config, Daemon& daemon,
                    std::shared_ptr<Plugins> plugins) -> std::shared_ptr<GuiBase> {
                     return std::make_shared<MavrinGui>(std::move(config), daemon,
                                                        std::move(plugins));
                 });
}

} // namespace zelvar::text
