// The ncurses drawing and the keys of the live view: everything shown is
// computed by TopSession; this file only places it and reads keys. ncurses
// is used from the main thread only.
#include "tools/top_screen.h"

#include <curses.h>
#include <term.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <iostream>
#include <string>

#include "tools/app_table_text.h"
#include "tools/console_text.h"
#include "tools/top_poller.h"
#include "tools/top_session.h"

namespace lodestar {

// drawHelp() splits this at the newlines and put() cuts each line to the screen width, so keep
// lines short. handle() also takes a few aliases not listed here: Q, h, space, comma and full
// stop.
const char* const topKeysHelp =
    "Keys:\n"
    "  Up/Down, j/k, PgUp/PgDn, Home/End   select an app\n"
    "  < >        sort by the column to the left/right      r  reverse the order\n"
    "  b          block the selected app (then o outgoing, i incoming, b both)\n"
    "  u          remove this account's rule for the selected app\n"
    "  I          isolate this host from every network but loopback (asks y/n)\n"
    "  R          end isolation and delete every account's rules (asks y/n)\n"
    "  /          filter apps and execs by text (Enter keeps it, Esc clears it)\n"
    "  p          pause the display (polling goes on)\n"
    "  ?          this help                                  q  quit (also Ctrl-C)\n"
    "Startup-file changes are highlighted and always kept in view. Each action\n"
    "shows the network observer's reply on the bottom line.\n";

namespace {

// Set by SIGINT, SIGTERM and SIGHUP; the loop ends at its next turn.
std::atomic<bool> quitRequested{false};
// A signal handler may touch an atomic only if it is lock-free; otherwise it could wait on a lock
// held by the code it interrupted.
static_assert(std::atomic<bool>::is_always_lock_free);

// What a fatal signal's handler writes to give the terminal back: built
// before any handler can run, then only read.
struct TerminalRestore {
    // Terminal modes from before ncurses changed them; valid only while haveSaved is true.
    termios saved{};
    bool haveSaved = false;
    // A fixed array, since a handler may not allocate. A length of 0 means there is nothing to
    // write.
    char bytes[256] = {};
    std::size_t length = 0;
};
TerminalRestore restore;

// Adds one terminfo string to the bytes the fatal handler writes. It needs the terminal that
// newterm set up, and the order of calls is the order of output: attributes off, then clear, with
// the alternate screen left last.
void appendCapability(const char* name) {
    const char* value = tigetstr(const_cast<char*>(name));
    // tigetstr returns null for a capability the terminal lacks and -1 for a name that is not a
    // string capability; both add nothing.
    if (value == nullptr || value == reinterpret_cast<const char*>(-1)) return;
    // Padding ("$<2>") is for tputs to turn into delays; written as it is,
    // it would show on the screen.
    std::string bytes;
    for (const char* c = value; *c != '\0'; ++c) {
        // From "ab$<50>c" this keeps "abc": c jumps to the ">" and the loop's step passes it.
        // Without a closing ">" the characters are copied as they are.
        if (c[0] == '$' && c[1] == '<') {
            const char* end = std::strchr(c, '>');
            if (end != nullptr) {
                c = end;
                continue;
            }
        }
        bytes.push_back(*c);
    }
    // A capability that does not fit is left out whole, because half an escape sequence would
    // garble the terminal.
    if (restore.length + bytes.size() >= sizeof restore.bytes) return;
    std::memcpy(restore.bytes + restore.length, bytes.data(), bytes.size());
    restore.length += bytes.size();
}

// Only async-signal-safe calls: write, tcsetattr, signal, raise.
extern "C" void onFatalSignal(int number) {
    if (restore.length > 0) {
        [[maybe_unused]] const ssize_t written = ::write(STDOUT_FILENO, restore.bytes, restore.length);
    }
    if (restore.haveSaved) ::tcsetattr(STDIN_FILENO, TCSANOW, &restore.saved);
    // With the default action back, the raised signal ends the process as the original would have,
    // so the parent sees the true cause. The signal is blocked while its handler runs, so it takes
    // effect on return.
    std::signal(number, SIG_DFL);
    std::raise(number);
}

extern "C" void onQuitSignal(int) { quitRequested = true; }

// Two groups: signals that ask for an orderly end just set the flag that loop() tests, and fatal
// ones restore the terminal on the spot, since normal code will not run again.
void installSignalHandlers() {
    struct sigaction quit {};
    quit.sa_handler = onQuitSignal;
    sigemptyset(&quit.sa_mask);
    for (const int number : {SIGINT, SIGTERM, SIGHUP}) sigaction(number, &quit, nullptr);
    struct sigaction fatal {};
    fatal.sa_handler = onFatalSignal;
    sigemptyset(&fatal.sa_mask);
    // The default action is back on entry, so the handler runs at most once for a given signal.
    fatal.sa_flags = SA_RESETHAND;
    for (const int number : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGQUIT, SIGTRAP, SIGSYS}) {
        sigaction(number, &fatal, nullptr);
    }
}

// Bytes beyond ASCII as "?", so each byte is one column; for text whose
// control characters are escaped already (or are escaped later).
std::string asciiOnly(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (static_cast<unsigned char>(c) >= 0x80) c = '?';
    }
    return out;
}

// A text from outside as the screen can show it: control characters
// escaped, and bytes beyond ASCII as "?".
std::string screenText(std::string_view text) { return asciiOnly(escapedText(text)); }

// Numbers start at 1 because curses keeps pair 0 for the terminal's default colours; put() takes 0
// as no pair.
enum ColorPair : short { startupPair = 1, headerPair = 2, blockedPair = 3 };

// Decides how handle() reads the next key. filter lasts until Enter or Esc; direction, the two
// confirmations and help use up one key and fall back to normal.
enum class Mode { normal, filter, direction, confirmIsolate, confirmRestore, help };

class Screen {
public:
    // Asks curses about colours, so newterm and set_term must have run before this.
    Screen(TopSession& session, TopPoller& poller, const TopOptions& options) : session_(session), poller_(poller) {
        viewOptions_.sort = options.sort;
        viewOptions_.descending = !options.ascending;
        colors_ = has_colors();
        if (colors_) {
            start_color();
            // Allows -1 as a colour, used below to keep the terminal's own background behind red
            // text.
            use_default_colors();
            init_pair(startupPair, COLOR_WHITE, COLOR_RED);
            init_pair(headerPair, COLOR_BLACK, COLOR_CYAN);
            init_pair(blockedPair, COLOR_RED, -1);
        }
    }

    void loop() {
        while (!quitRequested) {
            const auto now = std::chrono::system_clock::now();
            // An empty shown_ asks for a fresh view even when paused, which is how a new sort
            // order or filter shows up during a pause.
            if (!paused_ || !shown_) {
                shown_ = session_.view(viewOptions_,
                                       Date::fromUnixSeconds(std::chrono::duration<double>(now.time_since_epoch()).count()));
            }
            draw(*shown_);
            const int key = getch();
            // The wait for a key timed out. Going round again refreshes the view and tests the
            // quit flag.
            if (key == ERR) continue;
            if (!handle(key)) return;
        }
    }

private:
    // False to quit.
    bool handle(int key) {
        // A reference into shown_, as are the rows found through it. A case that resets shown_
        // must be finished with both by then.
        const TopView& view = *shown_;
        switch (mode_) {
            case Mode::help: mode_ = Mode::normal; return true;
            case Mode::filter:
                if (key == '\n' || key == KEY_ENTER) {
                    mode_ = Mode::normal;
                } else if (key == 27) {
                    // Esc drops the whole filter, including a part kept earlier with Enter.
                    viewOptions_.filter.clear();
                    mode_ = Mode::normal;
                } else if ((key == KEY_BACKSPACE || key == 127 || key == 8) && !viewOptions_.filter.empty()) {
                    viewOptions_.filter.pop_back();
                } else if (key >= 0x20 && key < 0x7F && viewOptions_.filter.size() < 64) {
                    // Printable ASCII only, up to 64 characters. Backspace on an empty filter also
                    // gets this far, but its codes lie outside the range, so nothing is added.
                    viewOptions_.filter.push_back(static_cast<char>(key));
                }
                shown_.reset();
                return true;
            case Mode::direction: {
                // Set first, so that each way out of this case, cancelling included, leaves the
                // prompt.
                mode_ = Mode::normal;
                // Looked up again because the view may have been refreshed since "b" was pressed,
                // and the app may be gone from it.
                const AppRow* row = selected(view);
                if (row == nullptr || !row->subjectID) return true;
                const std::pair<int, NetworkAppBlock> choices[] = {
                    {'o', NetworkAppBlock::outgoing}, {'i', NetworkAppBlock::incoming}, {'b', NetworkAppBlock::both}};
                for (const auto& [choice, block] : choices) {
                    if (key != choice) continue;
                    poller_.request(TopAction{NetworkPolicyRequest::Action::setAppRule, row->subjectID, block,
                                              "block \"" + screenText(row->name) + "\" " + std::string(rawString(block))});
                    session_.message("block \"" + screenText(row->name) + "\": sent, waiting for the reply");
                    return true;
                }
                session_.message("block: cancelled");
                return true;
            }
            case Mode::confirmIsolate:
            case Mode::confirmRestore: {
                // Must be read before mode_ is reset, as it tells the two confirmations apart in
                // the rest of the case.
                const bool isolate = mode_ == Mode::confirmIsolate;
                mode_ = Mode::normal;
                // Only y or Y goes ahead; any other key cancels, so a stray one cannot change the
                // policy.
                if (key != 'y' && key != 'Y') {
                    session_.message(std::string(isolate ? "isolate" : "restore") + ": cancelled");
                    return true;
                }
                poller_.request(TopAction{isolate ? NetworkPolicyRequest::Action::isolate
                                                  : NetworkPolicyRequest::Action::restoreAll,
                                          std::nullopt, std::nullopt, isolate ? "isolate" : "restore"});
                session_.message(std::string(isolate ? "isolate" : "restore") + ": sent, waiting for the reply");
                return true;
            }
            case Mode::normal: break;
        }
        const int rows = static_cast<int>(view.apps.size());
        // 0 when the selected app is not listed, so the movement keys then count from the top row.
        const int at = selectedIndex(view);
        switch (key) {
            case 'q': case 'Q': return false;
            // The index may run past either end here; select() clamps it, so Page Up from row 4
            // lands on row 0.
            case KEY_UP: case 'k': select(view, at - 1); break;
            case KEY_DOWN: case 'j': select(view, at + 1); break;
            case KEY_PPAGE: select(view, at - 10); break;
            case KEY_NPAGE: select(view, at + 10); break;
            case KEY_HOME: select(view, 0); break;
            case KEY_END: select(view, rows - 1); break;
            case '<': case ',':
                // Steps through the columns as integers and wraps at the ends, so the values
                // between firstAppColumn and lastAppColumn must be consecutive.
                viewOptions_.sort = viewOptions_.sort == firstAppColumn
                                        ? lastAppColumn
                                        : static_cast<AppColumn>(static_cast<int>(viewOptions_.sort) - 1);
                shown_.reset();
                break;
            case '>': case '.':
                viewOptions_.sort = viewOptions_.sort == lastAppColumn
                                        ? firstAppColumn
                                        : static_cast<AppColumn>(static_cast<int>(viewOptions_.sort) + 1);
                shown_.reset();
                break;
            case 'r':
                viewOptions_.descending = !viewOptions_.descending;
                shown_.reset();
                break;
            // A filter kept earlier is not cleared, so typing goes on from its end.
            case '/': mode_ = Mode::filter; break;
            case 'p': case ' ': paused_ = !paused_; break;
            case '?': case 'h': mode_ = Mode::help; break;
            case 'b': case 'u': {
                const AppRow* row = selected(view);
                // Rules are keyed by the app's subject ID, so a row without one can be selected
                // but neither blocked nor unblocked.
                if (row == nullptr) {
                    session_.message("no app selected");
                } else if (!row->subjectID) {
                    session_.message("\"" + screenText(row->name) +
                                     "\" has no verified identity: only verified apps can have rules");
                } else if (key == 'b') {
                    // Nothing is sent yet: the next key picks the direction. Unblocking needs no
                    // such choice and is sent at once.
                    mode_ = Mode::direction;
                } else {
                    poller_.request(TopAction{NetworkPolicyRequest::Action::removeAppRule, row->subjectID, std::nullopt,
                                              "unblock \"" + screenText(row->name) + "\""});
                    session_.message("unblock \"" + screenText(row->name) + "\": sent, waiting for the reply");
                }
                break;
            }
            case 'I': mode_ = Mode::confirmIsolate; break;
            case 'R': mode_ = Mode::confirmRestore; break;
            default: break;
        }
        return true;
    }

    // Matches by key, not by position, because rows change places as the view is sorted anew. The
    // result is null if no row matches and points into the view, so it lasts no longer than that
    // does.
    const AppRow* selected(const TopView& view) const {
        for (const AppRow& row : view.apps) {
            if (row.key == view.selectedKey) return &row;
        }
        return nullptr;
    }
    int selectedIndex(const TopView& view) const {
        for (std::size_t i = 0; i < view.apps.size(); ++i) {
            if (view.apps[i].key == view.selectedKey) return static_cast<int>(i);
        }
        return 0;
    }
    // Does nothing on an empty list, where the clamp would have no valid range. The key is copied
    // into viewOptions_ before shown_ is reset, since that ends the life of view.
    void select(const TopView& view, int index) {
        if (view.apps.empty()) return;
        index = std::clamp(index, 0, static_cast<int>(view.apps.size()) - 1);
        viewOptions_.selectedKey = view.apps[static_cast<std::size_t>(index)].key;
        // During a pause the old view stays, so its key is changed in place to let the highlight
        // move.
        shown_->selectedKey = viewOptions_.selectedKey;
        if (!paused_) shown_.reset();
    }

    // One line, cut to the width; `attributes` for the whole line.
    void put(int y, const std::string& text, attr_t attributes = A_NORMAL, short pair = 0) {
        const int width = COLS;
        // Rows off the screen are ignored, so callers may pass height - 4 on a three-line terminal
        // without checking.
        if (y < 0 || y >= LINES || width <= 0) return;
        std::string line = text.substr(0, static_cast<std::size_t>(width));
        // Padded to the full width so that a reversed or coloured background covers the whole row,
        // not just the text.
        if (attributes != A_NORMAL || pair != 0) line.resize(static_cast<std::size_t>(width), ' ');
        attr_set(attributes, colors_ ? pair : 0, nullptr);
        mvaddnstr(y, 0, line.c_str(), width);
        attr_set(A_NORMAL, 0, nullptr);
    }
    void header(int y, const std::string& text) { put(y, text, colors_ ? A_NORMAL : A_BOLD | A_UNDERLINE, headerPair); }

    void draw(const TopView& view) {
        erase();
        const int height = LINES;
        const auto width = static_cast<std::size_t>(std::max(COLS, 1));
        if (mode_ == Mode::help) {
            drawHelp();
            refresh();
            return;
        }
        std::string title = "lodestar top  apps " + std::to_string(view.apps.size()) + "  sort " +
                            std::string(columnName(viewOptions_.sort)) + (viewOptions_.descending ? " (largest first)" : " (smallest first)");
        if (!viewOptions_.filter.empty() || mode_ == Mode::filter) title += "  filter \"" + viewOptions_.filter + "\"";
        if (paused_) title += "  PAUSED";
        title += "  ? help  q quit";
        put(0, title, A_REVERSE);

        // Bottom: the two observers, the poll's cost, the last reply or prompt.
        // The status lines and the message escape what they quote.
        put(height - 4, asciiOnly(view.endpointStatus));
        put(height - 3, asciiOnly(view.networkStatus),
            view.policy && view.policy->isolated ? A_BOLD | A_REVERSE : A_NORMAL);
        put(height - 2, view.pollStatus);
        put(height - 1, prompt(view), A_BOLD);

        const int middle = height - 5;  // rows 1 .. height-5
        if (middle < 6) {
            refresh();
            return;
        }
        const int appsHeight = std::max(3, middle * 45 / 100);
        const int flowsHeight = std::max(2, middle * 20 / 100);
        const int processesHeight = middle - appsHeight - flowsHeight;
        int y = 1;

        const bool trafficCounted = std::any_of(view.apps.begin(), view.apps.end(),
                                                [](const AppRow& row) { return row.trafficCounted; });
        const AppTableLayout layout = appTableLayout(width, trafficCounted);
        header(y++, appTableHeader(layout, viewOptions_.sort, viewOptions_.descending));
        const int appRows = appsHeight - 1;
        const int at = selectedIndex(view);
        const int first = std::max(0, std::min(at - appRows / 2, static_cast<int>(view.apps.size()) - appRows));
        for (int i = 0; i < appRows; ++i, ++y) {
            const std::size_t index = static_cast<std::size_t>(first + i);
            if (index >= view.apps.size()) {
                if (i == 0) put(y, view.apps.empty() ? "  (no flows yet)" : "");
                continue;
            }
            const AppRow& row = view.apps[index];
            AppRow shown = row;
            // appRowText escapes them.
            shown.name = asciiOnly(row.name);
            for (auto& host : shown.hosts) host = asciiOnly(host);
            const bool isSelected = row.key == view.selectedKey;
            put(y, appRowText(shown, view.now, layout), isSelected ? A_REVERSE : A_NORMAL,
                row.rule && !isSelected ? blockedPair : 0);
        }

        const AppRow* chosen = selected(view);
        std::string flowsTitle = "FLOWS OF ";
        flowsTitle += chosen ? "\"" + screenText(chosen->name) + "\" " +
                                   screenText(chosen->signingID.value_or("(no verified identity)")) +
                                   " user " + std::to_string(chosen->userID)
                             : std::string("(no app)");
        header(y++, flowsTitle);
        for (int i = 0; i < flowsHeight - 1; ++i, ++y) {
            if (static_cast<std::size_t>(i) >= view.selectedFlows.size()) continue;
            const AppFlow& flow = view.selectedFlows[static_cast<std::size_t>(i)];
            const std::string text = "  " + ageText(flow.timestamp, view.now) + " ago  " +
                                     std::string(rawString(flow.direction)) + " " + screenText(flow.transport) + " " +
                                     screenText(flow.remoteHost) + " port " + screenText(flow.remotePort) + "  " +
                                     (flow.blocked ? "BLOCKED" : "allowed");
            put(y, text, flow.blocked ? A_BOLD : A_NORMAL, flow.blocked ? blockedPair : 0);
        }

        header(y++, "PROCESSES  startup-file changes: " + std::to_string(view.startupChangeCount) +
                        "  (highlighted, newest first)  then recent execs");
        // Startup changes first and never pushed out by execs; one line
        // stays for execs when there is room.
        const int paneLines = processesHeight - 1;
        const int startupLines = std::min(static_cast<int>(view.startupChanges.size()), std::max(1, paneLines - 1));
        for (int i = 0; i < startupLines && i < paneLines; ++i, ++y) {
            const ProcessLine& line = view.startupChanges[static_cast<std::size_t>(i)];
            const std::string text = "! " + ageText(line.timestamp, view.now) + " ago  STARTUP " +
                                     std::string(rawString(line.kind)).substr(std::strlen("persistence")) + " " +
                                     screenText(line.path) + "  by pid " + std::to_string(line.pid) + " user " +
                                     std::to_string(line.userID) + " " + screenText(line.program);
            put(y, text, A_REVERSE | A_BOLD, startupPair);
        }
        for (int i = 0; i < paneLines - startupLines; ++i, ++y) {
            if (static_cast<std::size_t>(i) >= view.execs.size()) continue;
            const ProcessLine& line = view.execs[static_cast<std::size_t>(i)];
            put(y, "  " + ageText(line.timestamp, view.now) + " ago  exec pid " + std::to_string(line.pid) + " user " +
                       std::to_string(line.userID) + " " + screenText(line.program));
        }
        refresh();
    }

    // Text for the bottom line. A mode that waits for an answer hides the last message, which
    // shows again once the mode is back to normal.
    std::string prompt(const TopView& view) const {
        switch (mode_) {
            case Mode::filter: return "filter: " + viewOptions_.filter + "_   (Enter keeps it, Esc clears it)";
            case Mode::direction: {
                const AppRow* row = selected(view);
                return "block \"" + (row ? screenText(row->name) : std::string()) +
                       "\": o outgoing, i incoming, b both (any other key cancels)";
            }
            case Mode::confirmIsolate: return "Isolate this host from every network but loopback? y/n";
            case Mode::confirmRestore: return "End isolation and delete every account's rules? y/n";
            default: return asciiOnly(view.message);
        }
    }

    void drawHelp() {
        put(0, "lodestar top: help (any key returns)", A_REVERSE);
        int y = 2;
        const std::string text = topKeysHelp;
        for (std::size_t start = 0; start < text.size();) {
            const std::size_t end = text.find('\n', start);
            put(y++, text.substr(start, end - start));
            start = end == std::string::npos ? text.size() : end + 1;
        }
        put(y + 1, "Columns: RX/s TX/s bytes received and sent per second, RX/1m TX/1m in the last minute, RX TX");
        put(y + 2, "since counting began; IN/1m OUT/1m flows in the last minute, IN OUT all read, HOSTS distinct");
        put(y + 3, "remote hosts, LAST age of the newest flow, BLOCK flows a rule dropped, RULE this account's rule;");
        put(y + 4, "then the last minute's bytes, oldest on the left (. under 1K, : 4K, - 16K ... @ 16M or more),");
        put(y + 5, "or its flows where bytes are not counted (. 1, : 2-3 ... @ 256). Narrow screens show fewer.");
    }

    TopSession& session_;
    TopPoller& poller_;
    TopViewOptions viewOptions_;
    // Empty means the next turn of loop() must compute it; loop() fills it before draw() or
    // handle() uses it.
    std::optional<TopView> shown_;
    Mode mode_ = Mode::normal;
    bool paused_ = false;
    bool colors_ = false;
};

}  // namespace

// Runs the view until the person quits. Returns 0 after a normal end, and 2 if input or output is
// not a terminal or ncurses cannot drive it.
int runTop(const TopOptions& options) {
    if (!::isatty(STDIN_FILENO) || !::isatty(STDOUT_FILENO)) {
        std::cerr << "lodestar-console: top needs a terminal; for scripts use `network --by-app`\n";
        return 2;
    }
    // Taken before newterm, which changes the modes; later there would be nothing original left to
    // save.
    restore.haveSaved = ::tcgetattr(STDIN_FILENO, &restore.saved) == 0;
    // Our handlers first: ncurses then leaves SIGINT and SIGTERM to us and
    // keeps its own SIGWINCH handler, which turns a resize into KEY_RESIZE.
    installSignalHandlers();
    // newterm reports failure by returning null, whereas initscr would print its own message and
    // exit the process.
    SCREEN* screen = newterm(nullptr, stdout, stdin);
    if (screen == nullptr) {
        std::cerr << "lodestar-console: cannot drive this terminal (TERM=" << escapedText(std::getenv("TERM") ? std::getenv("TERM") : "")
                  << ")\n";
        return 2;
    }
    set_term(screen);
    // Cleared first, so that a terminal without an alternate screen keeps
    // nothing of the view either.
    for (const char* capability : {"sgr0", "clear", "cnorm", "rmkx", "rmcup"}) appendCapability(capability);
    // Keys arrive without waiting for Enter, while Ctrl-C still raises SIGINT. keypad() below
    // turns the escape sequences of arrow and paging keys into the single KEY_ codes that handle()
    // expects.
    cbreak();
    noecho();
    keypad(stdscr, TRUE);
    curs_set(0);
    // Milliseconds to wait after an Esc byte for the rest of a key sequence. A short wait makes a
    // lone Esc clear the filter without a noticeable delay.
    set_escdelay(25);
    // The screen redraws at least this often; keys wake it at once.
    timeout(250);

    // Declared before the poller, which holds a reference to it and reports into it from its
    // thread, so it is destroyed after the poller.
    TopSession session;
    TopPoller poller(session, options.endpointService, options.networkService);
    poller.start();
    {
        Screen view(session, poller, options);
        view.loop();
    }
    // The terminal first: stopping the poller waits for a call in flight,
    // which a wedged observer can hold for seconds.
    endwin();
    delscreen(screen);
    // The terminal is back to normal, so a fatal signal from here on must not write the bytes
    // again: they include a clear, which would wipe the person's ordinary screen.
    restore.length = 0;
    if (restore.haveSaved) ::tcsetattr(STDIN_FILENO, TCSANOW, &restore.saved);
    poller.stop();
    return 0;
}

}  // namespace lodestar
