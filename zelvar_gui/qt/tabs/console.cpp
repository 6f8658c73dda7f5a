/*
 * Drives an interactive prompt inside a plain text editor whose last paragraph is the input line
 * and whose earlier paragraphs are output. Keys reach the console before the editor. Enter takes
 * the text after the prompt, joins it to any open block, hands it to the engine and appends the
 * result and a fresh prompt. Text printed during a run comes back through a callback and is
 * appended the same way. Since the input line is found by position, a shown completion list has to
 * be removed before the command is read. Until it is acknowledged, a warning overlay covers the
 * editor and takes its keys.
 */
#include "zelvar_gui/qt/tabs/console.h"

#include <algorithm>

#include <QApplication>
#include <QCheckBox>
#include <QFontDatabase>
#include <QGraphicsBlurEffect>
#include <QGraphicsDropShadowEffect>
#include <QGraphicsPixmapItem>
#include <QGraphicsScene>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QRegularExpression>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QVBoxLayout>

#include "zelvar/base/simple_config.h"
#include "zelvar/wallet/storage.h"
#include "zelvar/wallet/wallet.h"
#include "zelvar_gui/qt/core/deferred_console_engine.h"
#include "zelvar_gui/qt/core/lua_engine.h"
#include "zelvar_gui/qt/core/rich_text.h"
#include "zelvar_gui/qt/core/text.h"
#include "zelvar_gui/qt/toolkit/color_scheme.h"
#include "zelvar_gui/qt/toolkit/widgets.h"

namespace zelvar::qt {

namespace {

// Counts the characters of the inserted text with its leading line break; the "..." that marks a
// cut comes on top, so at most 503 characters are inserted.
constexpr int COMPLETION_LIST_LIMIT = 500;
constexpr qreal EDITOR_BLUR_RADIUS = 5;

// The picture blurred as a blur effect draws it, laid on `base` where the blur thins out at the
// edges. Drawn off the screen: a blur effect on the editor itself draws its whole area at every
// partial repaint of the editor (a frame, a caret), over the overlay's fields above it.
QImage blurred(const QImage& picture, qreal radius, const QColor& base) {
    // Device-independent size: an 800x600 pixel picture with a ratio of 2 covers 400x300. The
    // output image gets the same ratio, so the scene is rendered onto it one to one and no
    // sharpness is lost on dense screens.
    const QRectF area(QPointF(), QSizeF(picture.size()) / picture.devicePixelRatio());
    QGraphicsScene scene;
    scene.setSceneRect(area);
    auto* item = new QGraphicsPixmapItem(QPixmap::fromImage(picture));
    auto* blur = new QGraphicsBlurEffect();
    blur->setBlurRadius(radius);
    // The item takes ownership of the effect, and the scene of the item below, so both go away
    // with the local scene.
    item->setGraphicsEffect(blur);
    scene.addItem(item);
    QImage out(picture.size(), QImage::Format_ARGB32_Premultiplied);
    out.setDevicePixelRatio(picture.devicePixelRatio());
    out.fill(base);
    QPainter painter(&out);
    scene.render(&painter, area, area);
    return out;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// The warning overlay

QString ConsoleWarningOverlay::CONFIRM_TEXT() { return qtr("I UNDERSTAND THE RISK").toUpper(); }

// Builds the rich text, the phrase field, the button and the check box. The colour scheme is read
// here once, so the colours stay as they were when the overlay was built.
ConsoleWarningOverlay::ConsoleWarningOverlay(const QString& article_url, QWidget* parent)
    : QWidget(parent) {
    setObjectName("console_warning_overlay");
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(25, 25, 25, 25);

    const bool dark = color_scheme().dark_scheme();
    const QString link_style = dark ? QStringLiteral(" style=\"color: #3399ff\"") : QString();
    // Translated texts and the address are escaped before they are joined with the markup. The
    // phrase is filled in after its sentence has been escaped; the other way round, its <b> tags
    // would be shown as text.
    const QString text =
        "<h1 align=\"center\">" + core::html_escaped(qtr("WARNING")) + "</h1><p>" +
        core::html_escaped(
            qtr("Do not enter code here that you don't understand. Executing the wrong "
                "code could lead to your coins being irreversibly lost.")) +
        " " +
        core::html_escaped(
            qtr("If someone you do not trust wants you to enter something here, that "
                "person might be attempting a social engineering / phishing attack on "
                "you.")) +
        "<br><a href=\"" + core::html_escaped(article_url) + "\"" + link_style + ">" +
        core::html_escaped(qtr("Learn more about social engineering")) +
        "</a></p><p align=\"center\"><big>" +
        fill_braces(core::html_escaped(qtr("Type: '{}' below to proceed")),
                    {"<b>" + core::html_escaped(CONFIRM_TEXT()) + "</b>"}) +
        "</big></p>";
    label_ = new QLabel(text, this);
    label_->setWordWrap(true);
    label_->setTextFormat(Qt::RichText);
    label_->setAlignment(Qt::AlignTop | Qt::AlignLeft);
    // The label does not open links by itself, so the click is passed on to webopen.
    connect(label_, &QLabel::linkActivated, this, [](const QString& url) { webopen(url); });
    const QString colours =
        dark ? "color: rgb(180, 220, 180); background-color: rgba(3, 12, 3, 215); "
               "border-color: rgba(3, 96, 3, 215);"
             : "color: rgb(0, 64, 0); background-color: rgba(200, 220, 200, 215); "
               "border-color: rgba(16, 120, 16, 215);";
    label_->setStyleSheet("QLabel { border-width: 2px; border-style: solid; padding: 8px; "
                          "font-size: 12pt; border-radius: 16px; " +
                          colours + " }");
    if (!dark) {
        auto* shadow = new QGraphicsDropShadowEffect(label_);
        shadow->setBlurRadius(5);
        shadow->setOffset(2, 2);
        shadow->setColor(QColor(63, 63, 63, 100));
        label_->setGraphicsEffect(shadow);
    }
    layout->addWidget(label_, 1);

    auto* row = new QHBoxLayout;
    row->addSpacing(16);
    input_ = new QLineEdit(this);
    confirm_ = new QPushButton(qtr("&Confirm"), this);
    confirm_->setEnabled(false);
    dont_ask_again_ = new QCheckBox(qtr("&Don't ask again"), this);
    row->addWidget(input_, 1);
    row->addWidget(confirm_);
    row->addWidget(dont_ask_again_);
    row->addSpacing(16);
    layout->addLayout(row);
    // Focus given to the overlay lands in the phrase field. The editor's own focus proxy is the
    // overlay, so focusing the editor ends up here too.
    setFocusProxy(input_);

    connect(input_, &QLineEdit::textChanged, this, [this] { confirm_->setEnabled(is_accepted()); });
    // Return is not bound to the state of the button, which is why on_confirm checks the phrase
    // again.
    connect(input_, &QLineEdit::returnPressed, this, &ConsoleWarningOverlay::on_confirm);
    connect(confirm_, &QPushButton::clicked, this, &ConsoleWarningOverlay::on_confirm);
}

void ConsoleWarningOverlay::set_backdrop(const QImage& image) {
    backdrop_ = image;
    update();
}

void ConsoleWarningOverlay::paintEvent(QPaintEvent*) {
    if (backdrop_.isNull())
        return;
    QPainter painter(this);
    // The picture is stretched to the whole widget, so one taken at an earlier size still covers
    // it until the next one arrives.
    painter.drawImage(QRectF(rect()), backdrop_);
}

bool ConsoleWarningOverlay::is_accepted() const {
    // Case and outer spaces do not count: with the untranslated phrase, " i understand the risk "
    // is accepted, while a doubled space between two words is not.
    return input_->text().trimmed().toUpper() == CONFIRM_TEXT();
}

void ConsoleWarningOverlay::on_confirm() {
    if (!is_accepted())
        return;
    // Hidden before the signal, because the receiver moves the focus to the editor and schedules
    // this widget for deletion. That deletion must stay deferred, since this method is still
    // running when the slot is called.
    hide();
    emit acknowledged(dont_ask_again_->isChecked());
}

// ---------------------------------------------------------------------------------------------
// The editor

ConsoleEdit::ConsoleEdit(Console& console, QWidget* parent)
    : QPlainTextEdit(parent), console_(console) {}

void ConsoleEdit::keyPressEvent(QKeyEvent* event) {
    // A key the console reports as handled stops here; the editor sees the others and does its
    // normal editing.
    if (!console_.handle_key(event))
        QPlainTextEdit::keyPressEvent(event);
}

// ---------------------------------------------------------------------------------------------
// The console

Console::Console(std::shared_ptr<Abstract_Wallet> wallet, std::shared_ptr<SimpleConfig> config,
                 const QString& prompt, const QString& startup_message, QWidget* parent)
    : QWidget(parent), wallet_(wallet), prompt_(prompt),
      engine_(std::make_unique<core::DeferredConsoleEngine>(
          [] { return std::make_unique<core::LuaConsoleEngine>(); })) {
    setObjectName("console");
    setGeometry(50, 75, 600, 400);
    editor_ = new ConsoleEdit(*this, this);
    editor_->setWordWrapMode(QTextOption::WrapAnywhere);
    // Undo would also take back text the console inserted itself, such as a completed command.
    editor_->setUndoRedoEnabled(false);
    QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    font.setPointSize(10);
    editor_->document()->setDefaultFont(font);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(editor_);

    // The callback holds a bare pointer to this console, which owns the engine through engine_.
    engine_->set_print([this](const std::string& text) { write_output(text); });
    if (!startup_message.isEmpty())
        append_paragraph(startup_message);
    // The prompt comes after the startup message because the last paragraph is always read as the
    // input line.
    newPrompt();
    set_json(false);

    bool dont_ask = false;
    if (wallet) {
        const json stored = wallet->storage().get(CONFIG_DONTASKAGAIN_KEY, false);
        // Only a stored boolean true skips the warning; a missing entry, null or a value of
        // another type shows it.
        dont_ask = stored.is_boolean() && stored.get<bool>();
    }
    if (!dont_ask) {
        QString url = CONSOLE_ARTICLE_URL_DEFAULT;
        if (config) {
            const json stored = config->get(CONSOLE_ARTICLE_URL_KEY);
            // A missing, empty or non-string setting leaves the default address in place.
            if (stored.is_string() && !stored.get<std::string>().empty())
                url = qstr(stored.get<std::string>());
        }
        show_warning_overlay(url);
    }
}

Console::~Console() = default;

// Called at the end of the constructor, when the editor already exists. It redirects the editor's
// focus as well as covering it, and on_acknowledged has to undo both.
void Console::show_warning_overlay(const QString& article_url) {
    overlay_ = new ConsoleWarningOverlay(article_url, this);
    connect(overlay_, &ConsoleWarningOverlay::acknowledged, this, &Console::on_acknowledged);
    // The blurred editor is the overlay's own backdrop, redrawn when the text changes.
    connect(editor_->document(), &QTextDocument::contentsChanged, overlay_,
            [this] { refresh_backdrop(); });
    // The policy is saved before it is overwritten; on_acknowledged puts it back.
    editor_focus_policy_ = editor_->focusPolicy();
    editor_->setFocusPolicy(Qt::NoFocus);
    editor_->setFocusProxy(overlay_);
    // The overlay is not part of the layout, so its geometry is set by hand here and again at each
    // resize.
    overlay_->setGeometry(rect());
    overlay_->raise();
    // Shown with the console (showEvent): laying it out for a console that is never opened
    // was a good part of a window's start.
    overlay_->setHidden(!isVisible());
    refresh_backdrop();
}

void Console::refresh_backdrop() {
    // Hidden, nothing shows it (the first show draws it); and the grab itself delivers pending
    // resize events, which come back here.
    if (!overlay_ || !isVisible() || drawing_backdrop_)
        return;
    drawing_backdrop_ = true;
    const QImage picture = editor_->grab().toImage();
    drawing_backdrop_ = false;
    overlay_->set_backdrop(
        blurred(picture, EDITOR_BLUR_RADIUS, editor_->palette().color(QPalette::Base)));
}

// Stores the choice if the wallet still exists, then gives the keyboard back to the editor. A
// failed write is only logged: the console opens anyway.
void Console::on_acknowledged(bool dont_ask_again) {
    if (auto wallet = wallet_.lock()) {
        try {
            WalletStorage& storage = wallet->storage();
            // An unticked box stores null, which the constructor does not read as a boolean true,
            // so the warning comes back next time.
            storage.put(CONFIG_DONTASKAGAIN_KEY, dont_ask_again ? json(true) : json());
            storage.write();
        } catch (const std::exception& e) {
            print_error("console: could not store the warning choice:", e.what());
        }
    }
    // The proxy has to go before setFocus, which would otherwise send the focus back to the
    // overlay.
    editor_->setFocusProxy(nullptr);
    editor_->setFocusPolicy(editor_focus_policy_);
    editor_->setFocus();
    if (overlay_)
        overlay_->deleteLater();
    // Cleared at once, although the widget lives until the event loop deletes it: a text change or
    // resize in between then finds no overlay to redraw.
    overlay_ = nullptr;
}

void Console::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    if (overlay_) {
        overlay_->setGeometry(rect());
        refresh_backdrop();
    }
}

void Console::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // A child that was hidden explicitly does not appear with its parent, so it needs its own
    // show.
    if (overlay_ && overlay_->isHidden())
        overlay_->show();
    // The editor now has the size and the theme it is drawn with.
    refresh_backdrop();
}

void Console::append_paragraph(const QString& text) { editor_->appendPlainText(text); }

void Console::newPrompt() {
    // The continuation prompt has as many dots as the prompt has characters: ">> " becomes "...".
    // prompt_length() therefore holds for both, and the command starts at the same column.
    const QString prompt = block_.isEmpty() ? prompt_ : QString(prompt_.size(), '.');
    editor_->appendPlainText(prompt);
    editor_->moveCursor(QTextCursor::End);
}

void Console::showMessage(const QString& text) {
    append_paragraph(text);
    newPrompt();
}

void Console::clear() {
    // The positions of the list mean nothing in an emptied document; with the flag left on, the
    // next key would remove text at those places. An open block is kept, so the new prompt may be
    // the dotted one.
    completions_shown_ = false;
    editor_->clear();
    newPrompt();
}

void Console::set_history(const QStringList& history) {
    std::vector<std::string> lines;
    for (const QString& line : history)
        lines.push_back(line.toStdString());
    history_.set(std::move(lines));
}

QStringList Console::history_to_save() const {
    QStringList out;
    for (const std::string& line : history_.persistable(50))
        out << qstr(line);
    return out;
}

QString Console::getCommand() const {
    QString text = editor_->document()->lastBlock().text();
    // Trimming comes before the prompt is cut off, so an empty line ">> " shrinks to ">>". Taking
    // the text from position 3 of these 2 characters gives an empty command, as wanted.
    while (!text.isEmpty() && text.back().isSpace())
        text.chop(1);
    return text.mid(prompt_length());
}

// Replaces everything after the prompt in the last paragraph, wherever the caret was, and leaves
// the caret at the end.
void Console::setCommand(const QString& command) {
    QTextCursor cursor = editor_->textCursor();
    cursor.movePosition(QTextCursor::End);
    cursor.movePosition(QTextCursor::StartOfBlock);
    cursor.movePosition(QTextCursor::Right, QTextCursor::MoveAnchor, prompt_length());
    cursor.movePosition(QTextCursor::End, QTextCursor::KeepAnchor);
    cursor.insertText(command);
    editor_->setTextCursor(cursor);
}

int Console::getCursorPosition() const {
    // Counted from the first character after the prompt: with ">> ", column 3 gives 0, and a caret
    // inside the prompt gives a negative number.
    return editor_->textCursor().positionInBlock() - prompt_length();
}

void Console::setCursorPosition(int position) {
    QTextCursor cursor = editor_->textCursor();
    cursor.setPosition(cursor.block().position() + prompt_length() + position);
    editor_->setTextCursor(cursor);
}

// The engine's print callback. Trailing line breaks are dropped because appending already starts a
// new paragraph.
void Console::write_output(const std::string& text) {
    QString line = QString::fromUtf8(text.data(), int(text.size()));
    while (line.endsWith('\n') || line.endsWith('\r'))
        line.chop(1);
    append_paragraph(line);
    // Repaints and timers, but no keys or clicks: those wait until the line has run.
    QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
}

// Runs the line alone or as part of the open block. An incomplete source opens or extends the
// block; another result closes it. Blank lines and the function hint return early, without a run
// and without run_finished.
void Console::runCommand() {
    if (running_)
        return;
    const QString command = getCommand();
    // Recorded before the run, so a line that ends in an error is passed to the history too.
    history_.record(command.toStdString());

    QString source;
    bool force = false;
    if (!block_.isEmpty()) {
        // Two empty lines close a block that never compiled.
        force = command.isEmpty() && block_.back().isEmpty();
        block_ << command;
        source = block_.join('\n');
    } else {
        source = command;
    }
    if (block_.isEmpty() && source.trimmed().isEmpty()) {
        newPrompt();
        return;
    }

    static const QRegularExpression identifier("^[A-Za-z_][A-Za-z0-9_]*$");
    // Outside a block, the bare name of a function gets a hint instead of a run: typing foo
    // suggests foo().
    if (block_.isEmpty() && identifier.match(source).hasMatch() &&
        engine_->is_function(source.toStdString())) {
        append_paragraph(fill_braces(qtr("'{}' is a function; call it with parentheses: {}()"),
                                     {source, source}));
        newPrompt();
        return;
    }

    // Printing during the run processes events, and a timer fired there could call runCommand; the
    // flag turns such a call away.
    running_ = true;
    const core::RunResult result = engine_->run(source.toStdString());
    running_ = false;
    using Kind = core::RunResult::Kind;
    if (result.kind == Kind::incomplete && !force) {
        // The first incomplete line opens the block; later ones were already added above. "for
        // i=1,2 do", "print(i)" and "end" thus run as one source of three lines once "end"
        // completes it.
        if (block_.isEmpty())
            block_ << command;
        newPrompt();
        set_json(false);
        emit run_finished();
        return;
    }
    // Emptied before newPrompt, which picks the normal prompt by it.
    block_.clear();
    switch (result.kind) {
    case Kind::value:
    case Kind::error:
    // Reached only when two empty lines forced the end, so the text of the incomplete result is
    // shown.
    case Kind::incomplete:
        append_paragraph(qstr(result.text));
        break;
    case Kind::nothing:
        break;
    case Kind::exit:
        // Closing does not end the method: the prompt is still added and run_finished still sent,
        // which a window waiting to close relies on.
        close();
        break;
    }
    newPrompt();
    set_json(false);
    emit run_finished();
}

// Works on the end of the command, not on the caret. A single match is filled in, several are
// filled in up to their common beginning, and they are listed only when that adds nothing.
void Console::completions() {
    // The list is the last paragraph while it is shown, so it has to go before getCommand reads
    // that paragraph.
    hide_completions();
    const QString cmd = getCommand();
    static const QRegularExpression separators("[\\s()]");
    // For "print(wal" the last separator is at 5, so the cut is 6: "print(" is kept and "wal" is
    // completed. Without a separator, -1 + 1 gives 0 and the whole command is the word.
    const int cut = int(cmd.lastIndexOf(separators)) + 1;
    const QString beginning = cmd.left(cut);
    const QString word = cmd.mid(cut);

    QStringList candidates;
    if (!word.contains('.')) {
        for (const std::string& name : engine_->names())
            candidates << qstr(name);
    } else {
        // Only the part before the first dot is looked up, so candidates go one level deep.
        const QString first = word.section('.', 0, 0);
        for (const std::string& name : engine_->members(first.toStdString()))
            candidates << first + "." + qstr(name);
    }
    QStringList matching;
    for (const QString& c : candidates)
        if (c.startsWith(word) && !c.section('.', -1).startsWith('_'))
            matching << c;
    std::sort(matching.begin(), matching.end());

    if (matching.isEmpty())
        return;
    if (matching.size() == 1) {
        setCommand(beginning + matching.front());
        return;
    }
    // For "get" with get_address and get_balance, the prefix shrinks from "get_address" to "get_",
    // which is longer than the word and is filled in. The next Tab finds no longer prefix and
    // lists both. It never shrinks below the word, which begins every match.
    QString prefix = matching.front();
    for (const QString& c : matching)
        while (!c.startsWith(prefix))
            prefix.chop(1);
    if (prefix.size() > word.size())
        setCommand(beginning + prefix);
    else
        show_completions(matching);
}

void Console::show_completions(const QStringList& candidates) {
    QStringList parts;
    for (const QString& c : candidates)
        parts << c.section('.', -1);
    QString text = "\n" + parts.join(' ');
    if (text.size() > COMPLETION_LIST_LIMIT)
        text = text.left(COMPLETION_LIST_LIMIT) + "...";
    // The caret goes back into the input line by its position: every cursor standing where the
    // list is inserted (the end of the line) moves past it.
    const int caret = editor_->textCursor().position();
    QTextCursor cursor = editor_->textCursor();
    cursor.movePosition(QTextCursor::End);
    completions_start_ = cursor.position();
    cursor.insertText(text);
    completions_end_ = cursor.position();
    completions_shown_ = true;
    cursor.setPosition(caret);
    editor_->setTextCursor(cursor);
}

void Console::hide_completions() {
    if (!completions_shown_)
        return;
    completions_shown_ = false;
    QTextCursor cursor = editor_->textCursor();
    cursor.setPosition(completions_start_);
    // The end is held to the last valid cursor position; characterCount includes the final
    // paragraph separator, hence the minus one. The selection includes the line break that began
    // the list, so the input line is the last paragraph again.
    cursor.setPosition(std::min(completions_end_, editor_->document()->characterCount() - 1),
                       QTextCursor::KeepAnchor);
    cursor.removeSelectedText();
}

// Returns true when the key is used up. While the warning is visible, keys go to its phrase field
// and no binding applies.
bool Console::handle_key(QKeyEvent* event) {
    if (overlay_ && overlay_->isVisible()) {
        QCoreApplication::sendEvent(overlay_->input(), event);
        return true;
    }
    const int key = event->key();
    const Qt::KeyboardModifiers mods = event->modifiers();
    // Handled before the list is removed: completions() does that itself, and moving the focus
    // back leaves the list standing. Tab with Control goes on to the bindings below.
    if ((key == Qt::Key_Tab || key == Qt::Key_Backtab) && !(mods & Qt::ControlModifier)) {
        if (key == Qt::Key_Backtab || (mods & Qt::ShiftModifier))
            focusNextPrevChild(false);
        else
            completions();
        return true;
    }
    // Enter and the history keys read or replace the last paragraph, which must be the input line
    // again by then.
    hide_completions();
    switch (key) {
    case Qt::Key_Enter:
    case Qt::Key_Return:
        runCommand();
        return true;
    case Qt::Key_Home:
        setCursorPosition(0);
        return true;
    case Qt::Key_PageUp:
        return true;
    case Qt::Key_Left:
    case Qt::Key_Backspace:
        // Used up at the start of the command, so that these keys neither enter nor delete the
        // prompt: with ">> ", column 3 is stopped and column 4 goes to the editor.
        return getCursorPosition() <= 0;
    case Qt::Key_Up:
        setCommand(qstr(history_.previous()));
        return true;
    case Qt::Key_Down:
        setCommand(qstr(history_.next()));
        return true;
    case Qt::Key_L:
        // Exactly Control: a plain L is typed as text, and a combination with further modifiers is
        // left to the editor.
        if (mods == Qt::ControlModifier) {
            clear();
            return true;
        }
        return false;
    case Qt::Key_Insert:
        if (mods == Qt::NoModifier) {
            editor_->setOverwriteMode(!editor_->overwriteMode());
            return true;
        }
        return false;
    default:
        return false;
    }
}

} // namespace zelvar::qt
