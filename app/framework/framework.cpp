/*
 * Implements the dialog framework: resource texts turn into translated strings and icons, and
 * dialog units turn into pixels through a font's base units. A Dialog builds its widgets from its
 * template once, then connects message-map handlers to those widgets by control id; DoModal and
 * Create both build and then run InitDialog, which calls OnInitDialog. UpdateData wraps
 * DoDataExchange in a DataExchange pass that stops at the first failed field, and raises
 * m_transferDepth so edit-change handlers stay silent while fields are written. Message boxes and
 * file choosers go through a swappable global prompter. Input blocking uses an application-wide
 * event filter counted in a shared global, and InitFramework swaps translators for the chosen
 * locale.
 */
#include "framework.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCloseEvent>
#include <QContextMenuEvent>
#include <QDir>
#include <QEventLoop>
#include <QFileDialog>
#include <QFileInfo>
#include <QFontMetrics>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLibraryInfo>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QStyle>
#include <QThread>
#include <QTranslator>

#include <climits>
#include <memory>

namespace fw {

// ---------------------------------------------------------------- resources

const char* const kResourceContext = "Resources";

namespace {

QString ResourceText(const char* text)
{
    // Null and empty texts yield an empty QString without any translation lookup.
    return text && *text ? QCoreApplication::translate(kResourceContext, text) : QString();
}

} // namespace

QString LoadString(int id)
{
    const StringResource* s = FindStringResource(id);
    // An unknown id gives an empty string.
    return s ? ResourceText(s->text) : QString();
}

QIcon LoadIcon(int id)
{
    QIcon icon;
    if (const IconResource* r = FindIconResource(id)) {
        // Each listed size adds one file, named by putting the size into %1: a pattern icon_%1.png
        // with sizes 16 and 32 gives icon_16.png at 16x16 and icon_32.png at 32x32.
        for (int i = 0; i < r->sizeCount; ++i)
            icon.addFile(QString::fromUtf8(r->pathPattern).arg(r->sizes[i]), QSize(r->sizes[i], r->sizes[i]));
    }
    return icon;
}

namespace {

// Rounds to nearest with halves away from zero, multiplying in 64 bits so value*numerator cannot
// overflow int: MulDiv(5, 7, 4) = (35+2)/4 = 9, and MulDiv(-5, 7, 4) = (-35-2)/4 = -9.
int MulDiv(int value, int numerator, int denominator)
{
    const long long product = (long long)value * numerator;
    return int((product + (product >= 0 ? denominator / 2 : -denominator / 2)) / denominator);
}

QFont TemplateFont(const DialogTemplate& t)
{
    QFont font = QApplication::font();
    // The template's font name replaces the application font's family unless it is "MS Shell Dlg";
    // the point size always comes from the template.
    if (qstrcmp(t.font, "MS Shell Dlg") != 0)
        font.setFamily(QString::fromUtf8(t.font));
    font.setPointSize(t.pointSize);
    return font;
}

} // namespace

QSize DialogBaseUnits(const QFont& font)
{
    const QFontMetrics fm(font);
    // The average character width is the advance of the 52 letters divided by 26, then halved with
    // rounding: an advance of 364 gives (14 + 1) / 2 = 7 pixels. The height is the full line
    // height.
    const int alphabet = fm.horizontalAdvance(QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
    return QSize((alphabet / 26 + 1) / 2, fm.height());
}

QRect MapDialogRect(const QFont& font, const QRect& du)
{
    const QSize base = DialogBaseUnits(font);
    // x and width use a quarter of the base width, y and height an eighth of the base height; with
    // base 7x16, a 40-unit width is 70 pixels and a 14-unit height is 28.
    return QRect(MulDiv(du.x(), base.width(), 4), MulDiv(du.y(), base.height(), 8),
                 MulDiv(du.width(), base.width(), 4), MulDiv(du.height(), base.height(), 8));
}

// ---------------------------------------------------------------- prompts

QList<FileFilter> ParseFilter(const char* text)
{
    QList<FileFilter> filters;
    if (!text)
        return filters;
    // The loop stops at the first empty description or when no pattern follows a description:
    // "Text|*.txt|All|*.*||" splits into six parts and yields two pairs, and a trailing
    // description without a pattern is dropped.
    const QStringList parts = QString::fromUtf8(text).split(QLatin1Char('|'));
    // Pairs until the empty description that closes the list.
    for (int i = 0; i + 1 < parts.size() && !parts[i].isEmpty(); i += 2)
        filters.append({parts[i], parts[i + 1]});
    return filters;
}

namespace {

// A filter's patterns for Qt. *.* stands for every file, also a name without a
// dot, which Qt's *.* would leave out; so does an entry without patterns.
QString QtPatterns(const QString& pattern)
{
    QStringList patterns;
    // Patterns are split at semicolons and trimmed; "*.txt; *.log" becomes "*.txt *.log", the
    // space-separated form Qt reads.
    for (const QString& p : pattern.split(QLatin1Char(';'), Qt::SkipEmptyParts)) {
        const QString trimmed = p.trimmed();
        // An entry with *.* anywhere among its patterns returns * at once, dropping its other
        // patterns.
        if (trimmed == QStringLiteral("*.*"))
            return QStringLiteral("*");
        if (!trimmed.isEmpty())
            patterns << trimmed;
    }
    return patterns.isEmpty() ? QStringLiteral("*") : patterns.join(QLatin1Char(' '));
}

class QtPrompter : public Prompter {
public:
    int ShowMessage(QWidget* owner, const QString& text, const QString& caption, Icon icon) override
    {
        // Icon::None and any other value map to no icon.
        const QMessageBox::Icon qicon = icon == Icon::Warning       ? QMessageBox::Warning
                                        : icon == Icon::Information ? QMessageBox::Information
                                                                    : QMessageBox::NoIcon;
        QMessageBox box(qicon, caption, text, QMessageBox::Ok, owner);
        // Plain text keeps the message from being read as rich text.
        box.setTextFormat(Qt::PlainText);
        box.exec();
        // The box has only OK, so the result is always IDOK.
        return IDOK;
    }

    int ChooseFile(QWidget* owner, const FileRequest& request, QString& path) override
    {
        QFileDialog dialog(owner);
        // An open chooser accepts only an existing file; a save chooser accepts any name.
        dialog.setAcceptMode(request.open ? QFileDialog::AcceptOpen : QFileDialog::AcceptSave);
        dialog.setFileMode(request.open ? QFileDialog::ExistingFile : QFileDialog::AnyFile);
        // The save chooser names a folder to create: nothing there gets overwritten.
        dialog.setOption(QFileDialog::DontConfirmOverwrite, !request.open);
        // Qt reads each entry's patterns from its last parentheses and, with the
        // details hidden, shows the text before them: the description as it is.
        dialog.setOption(QFileDialog::HideNameFilterDetails);
        QStringList names;
        for (const FileFilter& f : request.filters)
            names << QStringLiteral("%1 (%2)").arg(f.description, QtPatterns(f.pattern));
        if (!names.isEmpty()) {
            dialog.setNameFilters(names);
            // The first filter is preselected, as FileRequest promises.
            dialog.selectNameFilter(names.first());
        }
        if (!request.defaultExt.isEmpty())
            dialog.setDefaultSuffix(request.defaultExt);
        if (!request.fileName.isEmpty())
            dialog.selectFile(request.fileName);
        // A rejected dialog and an accepted one with no selection both report IDCANCEL, and path
        // is left untouched.
        if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
            return IDCANCEL;
        path = dialog.selectedFiles().first();
        return IDOK;
    }
};

QtPrompter g_qtPrompter;
Prompter* g_prompter = &g_qtPrompter;

} // namespace

Prompter* SetPrompter(Prompter* prompter)
{
    // The built-in Qt prompter is reported as nullptr, so passing the result back to SetPrompter
    // restores whatever was installed before, the default included.
    Prompter* previous = g_prompter == &g_qtPrompter ? nullptr : g_prompter;
    g_prompter = prompter ? prompter : &g_qtPrompter;
    return previous;
}

FileDialog::FileDialog(bool openFileDialog, const QString& defaultExt, const QString& fileName, unsigned /*flags*/,
                       const char* filter, QWidget* parent)
    : m_parent(parent)
{
    m_request.open = openFileDialog;
    m_request.defaultExt = defaultExt;
    m_request.fileName = fileName;
    m_request.filters = ParseFilter(filter);
}

int FileDialog::DoModal()
{
    QString path;
    // m_path changes only on IDOK, so a cancelled chooser keeps the previous path.
    const int result = g_prompter->ChooseFile(m_parent, m_request, path);
    if (result == IDOK)
        m_path = path;
    return result;
}

QString FileDialog::GetFileName() const
{
    // QFileInfo takes the part after the last separator; it is empty when no file was chosen.
    return QFileInfo(m_path).fileName();
}

QString FileDialog::GetFileExt() const
{
    const QString name = GetFileName();
    const int dot = name.lastIndexOf(QLatin1Char('.'));
    // For "a.tar.gz" this gives "gz"; for "a." it gives an empty extension.
    return dot < 0 ? QString() : name.mid(dot + 1);
}

// ---------------------------------------------------------------- data exchange

namespace {

const char* const kPositiveIntegerMessage = QT_TRANSLATE_NOOP("fw", "请输入一个正整数。");
const char* const kRangeMessage = QT_TRANSLATE_NOOP("fw", "请输入一个 %1 至 %2 之间的整数。");

// Like sscanf "%u" over at most 63 characters: blanks, an optional sign, decimal
// digits, anything after them ignored. A magnitude beyond 32 bits and any negative
// number other than -0 give 4294967295, so they fail every range test instead of
// wrapping around into range (the text -4294967216 would otherwise read as 80).
bool ScanUnsigned(const QString& text, unsigned& value)
{
    const QString head = text.left(63);
    int i = 0;
    // Skips the space and the characters tab through carriage return, the set C's isspace accepts
    // in the default locale.
    while (i < head.size() && (head[i] == ' ' || (head[i] >= '\t' && head[i] <= '\r')))
        ++i;
    bool negative = false;
    if (i < head.size() && (head[i] == '+' || head[i] == '-'))
        negative = head[i++] == '-';
    const int digitsStart = i;
    unsigned long long magnitude = 0;
    for (; i < head.size() && head[i] >= '0' && head[i] <= '9'; ++i) {
        magnitude = magnitude * 10 + (head[i].unicode() - '0');
        if (magnitude > UINT_MAX)
            magnitude = (unsigned long long)UINT_MAX + 1; // saturated; stays above the limit
    }
    // No digit after the blanks and the sign means no number, so "+" and "abc" fail.
    if (i == digitsStart)
        return false;
    // Worked cases: " -0" reads as 0, "-5" as 4294967295, and "42abc" as 42.
    value = (magnitude > UINT_MAX || (negative && magnitude != 0)) ? UINT_MAX : unsigned(magnitude);
    return true;
}

// Shows the start of a long path, not its end.
void SetEditText(QLineEdit* edit, const QString& text)
{
    edit->setText(text);
    edit->setCursorPosition(0);
}

void ShowValidationMessage(Dialog* dialog, const QString& text)
{
    // The box is titled with the application name.
    dialog->MessageBox(text, QCoreApplication::applicationName(), Icon::Warning);
}

} // namespace

QLineEdit* DataExchange::PrepareEdit(int id)
{
    // Once the pass has failed, every later exchange in it gets nullptr and does nothing.
    if (m_failed)
        return nullptr;
    // Stored even when the cast gives nullptr, so Fail only ever focuses the edit of the current
    // exchange.
    m_lastEdit = qobject_cast<QLineEdit*>(m_pDlgWnd->GetDlgItem(id));
    return m_lastEdit;
}

void DataExchange::Fail()
{
    m_failed = true;
    if (m_lastEdit) {
        // For ValidateRange this is the edit last prepared, so a range check belongs right after
        // the exchange of its own field.
        m_lastEdit->setFocus(Qt::OtherFocusReason);
        m_lastEdit->selectAll();
    }
}

void ExchangeText(DataExchange& dx, int id, QString& value)
{
    QLineEdit* edit = dx.PrepareEdit(id);
    if (!edit)
        return;
    if (dx.m_bSaveAndValidate)
        value = edit->text();
    else if (edit->text() != value)
        SetEditText(edit, value);
}

void ExchangeUInt(DataExchange& dx, int id, unsigned& value)
{
    QLineEdit* edit = dx.PrepareEdit(id);
    if (!edit)
        return;
    if (!dx.m_bSaveAndValidate) {
        const QString text = QString::number(value);
        if (edit->text() != text)
            SetEditText(edit, text);
        return;
    }
    unsigned scanned = 0;
    // On failure value keeps its old content; only a successful scan overwrites it.
    if (!ScanUnsigned(edit->text(), scanned)) {
        ShowValidationMessage(dx.m_pDlgWnd, QCoreApplication::translate("fw", kPositiveIntegerMessage));
        dx.Fail();
        return;
    }
    value = scanned;
}

void ValidateRange(DataExchange& dx, unsigned value, unsigned minValue, unsigned maxValue)
{
    // Checks only when saving and only while nothing has failed, so one pass shows at most one
    // message.
    if (!dx.m_bSaveAndValidate || dx.Failed())
        return;
    // Both bounds are inclusive; the 4294967295 from an overflowing or negative entry fails every
    // range whose maximum is below it.
    if (value < minValue || value > maxValue) {
        ShowValidationMessage(dx.m_pDlgWnd,
                              QCoreApplication::translate("fw", kRangeMessage).arg(minValue).arg(maxValue));
        dx.Fail();
    }
}

// ---------------------------------------------------------------- dialogs

namespace {

// Dynamic property holding each template control's id, read back by GetDlgItem.
constexpr const char* kControlId = "fwControlId";

// Shown dialogs that block input; while there is one, no dialog takes a close request.
int g_inputBlockers = 0;

Qt::WindowFlags DialogFlags(bool closable)
{
    // CustomizeWindowHint with only the title hint drops the close button until closable adds it
    // back.
    Qt::WindowFlags flags = Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint;
    if (closable)
        flags |= Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint;
    return flags;
}

} // namespace

// Only the template id is stored here; the controls are built by DoModal or Create.
Dialog::Dialog(int templateId, QWidget* parent) : QDialog(parent, DialogFlags(true)), m_templateId(templateId) {}

Dialog::~Dialog()
{
    // A dialog destroyed while it is shown still removes its filter and lowers the global count.
    StopBlockingInput();
}

bool Dialog::BuildControls(int templateId)
{
    // Built at most once: a later DoModal or Create reuses the widgets and connections, even when
    // given another template id.
    if (m_built)
        return true;
    const DialogTemplate* t = FindDialogTemplate(templateId);
    if (!t)
        return false;
    m_templateId = templateId;
    setWindowTitle(ResourceText(t->caption));
    const QFont font = TemplateFont(*t);
    setFont(font);
    // The size is fixed from the template's dialog units, for example cx 200 with a base width of
    // 7 gives 350 pixels.
    setFixedSize(MapDialogRect(font, QRect(0, 0, t->cx, t->cy)).size());

    QList<QWidget*> groupBoxes;
    for (int i = 0; i < t->controlCount; ++i) {
        const ControlTemplate& c = t->controls[i];
        const QString text = ResourceText(c.text);
        QWidget* w = nullptr;
        switch (c.kind) {
        case ControlKind::Edit:
            w = new QLineEdit(this);
            break;
        case ControlKind::PushButton:
        case ControlKind::DefPushButton: {
            auto* button = new QPushButton(text, this);
            // Enter is dispatched by keyPressEvent; Qt's own choice of a default
            // button would take Enter away from OK.
            button->setAutoDefault(false);
            button->setDefault(c.kind == ControlKind::DefPushButton);
            w = button;
            break;
        }
        case ControlKind::GroupBox:
            w = new QGroupBox(text, this);
            // A frame around other controls must not take their clicks.
            w->setAttribute(Qt::WA_TransparentForMouseEvents);
            // Collected so they can be lowered once every control exists.
            groupBoxes << w;
            break;
        case ControlKind::Label:
        case ControlKind::LabelRight: {
            auto* label = new QLabel(text, this);
            label->setTextFormat(Qt::PlainText);
            label->setAlignment((c.kind == ControlKind::LabelRight ? Qt::AlignRight : Qt::AlignLeft) | Qt::AlignTop);
            w = label;
            break;
        }
        case ControlKind::Icon: {
            auto* label = new QLabel(this);
            // The icon's side follows the style's large-icon metric.
            const int side = style()->pixelMetric(QStyle::PM_LargeIconSize, nullptr, this);
            label->setPixmap(LoadIcon(c.resource).pixmap(QSize(side, side)));
            label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
            w = label;
            break;
        }
        case ControlKind::ProgressBar: {
            auto* bar = new QProgressBar(this);
            // A 0 to 1000 range gives steps of one per mille.
            bar->setRange(0, 1000);
            bar->setValue(0);
            bar->setTextVisible(false);
            w = bar;
            break;
        }
        }
        QRect box = MapDialogRect(font, QRect(c.x, c.y, c.cx, c.cy));
        if (c.kind == ControlKind::Label || c.kind == ControlKind::LabelRight) {
            // The desktop font may set a text wider than its box; grow the box on
            // the side away from its alignment instead of cutting the text off.
            const int needed = QFontMetrics(font).horizontalAdvance(text) + 1;
            if (needed > box.width()) {
                // Right-aligned labels keep their right edge: a 60-pixel box at x 100 that needs
                // 80 pixels now starts at x 80.
                if (c.kind == ControlKind::LabelRight)
                    box.setLeft(box.right() + 1 - needed);
                else
                    box.setWidth(needed);
            }
        }
        w->setGeometry(box);
        // Every control gets its id, -1 included, so GetDlgItem(-1) returns the first control with
        // that id.
        w->setProperty(kControlId, c.id);
        // Creation order is the focus chain, so template order is tab order.
        if (w->focusPolicy() != Qt::NoFocus)
            w->setFocusPolicy((c.style & TabStop) ? Qt::StrongFocus : Qt::ClickFocus);
    }
    // Lowering the group boxes after creation places their frames beneath the controls drawn
    // inside them.
    for (QWidget* box : groupBoxes)
        box->lower();

    // Map entries have to be added before the first build; MapClicked or MapChanged calls after it
    // are never connected.
    for (const MapEntry& entry : m_messageMap) {
        QWidget* w = GetDlgItem(entry.id);
        const auto handler = entry.handler;
        // A changed entry connects only to an edit and a clicked entry only to a button; a
        // mismatch or an unknown id connects nothing.
        if (auto* edit = qobject_cast<QLineEdit*>(w); edit && entry.changed) {
            connect(edit, &QLineEdit::textChanged, this, [this, handler] {
                // Text written by UpdateData raises m_transferDepth, so changes made during a
                // transfer never reach the handler.
                if (m_transferDepth == 0)
                    handler();
            });
        } else if (auto* button = qobject_cast<QAbstractButton*>(w); button && !entry.changed) {
            connect(button, &QAbstractButton::clicked, this, [handler] { handler(); });
        }
    }
    m_built = true;
    return true;
}

void Dialog::InitDialog()
{
    // When OnInitDialog returns true, the first enabled direct child with StrongFocus, that is a
    // tab stop, gets the focus.
    if (OnInitDialog()) {
        for (QWidget* w : findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) {
            if (w->focusPolicy() == Qt::StrongFocus && w->isEnabled()) {
                w->setFocus(Qt::TabFocusReason);
                break;
            }
        }
    }
}

int Dialog::DoModal()
{
    // -1 reports a template id that has no table.
    if (!BuildControls(m_templateId))
        return -1;
    // Without an owner of its own a modal dialog belongs to the active window.
    if (!parentWidget() && QApplication::activeWindow())
        setParent(QApplication::activeWindow(), windowFlags());
    InitDialog();
    // exec runs the modal loop and returns the code given to done or EndDialog.
    return exec();
}

bool Dialog::Create(int templateId, QWidget* parent)
{
    // Reparenting keeps the current window flags, so the closable state survives it.
    if (parent != parentWidget())
        setParent(parent, windowFlags());
    if (!BuildControls(templateId))
        return false;
    InitDialog();
    return true;
}

void Dialog::EndDialog(int result)
{
    done(result);
}

bool Dialog::UpdateData(bool saveAndValidate)
{
    DataExchange dx(this, saveAndValidate);
    // The depth is a counter, not a flag, so an UpdateData nested inside a handler keeps
    // notifications silent until the outermost pass ends.
    ++m_transferDepth;
    DoDataExchange(dx);
    --m_transferDepth;
    // True unless a field or range check failed.
    return !dx.Failed();
}

QWidget* Dialog::GetDlgItem(int id) const
{
    for (QWidget* w : findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly))
        if (w->property(kControlId).toInt() == id && w->property(kControlId).isValid())
            return w;
    return nullptr;
}

int Dialog::MessageBox(const QString& text, const QString& caption, Icon icon)
{
    return g_prompter->ShowMessage(this, text, caption, icon);
}

QMenu* Dialog::GetSystemMenu()
{
    // The menu and its single Close item, which carries SC_CLOSE as its data, are made on first
    // use and owned by the dialog.
    if (!m_systemMenu) {
        m_systemMenu = new QMenu(this);
        QAction* close = m_systemMenu->addAction(QCoreApplication::translate("fw", "关闭(&C)"));
        close->setData(SC_CLOSE);
        connect(m_systemMenu, &QMenu::triggered, this, [this](QAction* action) {
            // Actions without data are ignored by this handler.
            if (action->data().isValid())
                OnSysCommand(action->data().toUInt());
        });
    }
    return m_systemMenu;
}

void Dialog::CenterWindow(QWidget* alternateOwner)
{
    // Falls back from the given owner to the parent, and to the dialog's own screen when there is
    // neither.
    QWidget* owner = alternateOwner ? alternateOwner : parentWidget();
    QScreen* screen = owner ? owner->screen() : this->screen();
    const QRect area = screen ? screen->availableGeometry() : QRect();
    QRect frame = frameGeometry();
    // Centres on a visible owner that is not minimized, else on the screen's available area.
    if (owner && owner->isVisible() && !owner->isMinimized())
        frame.moveCenter(owner->frameGeometry().center());
    else if (area.isValid())
        frame.moveCenter(area.center());
    // Right and bottom are clamped first, then left and top, so a frame larger than the area keeps
    // its top-left corner on screen.
    if (area.isValid()) {
        frame.moveRight(qMin(frame.right(), area.right()));
        frame.moveBottom(qMin(frame.bottom(), area.bottom()));
        frame.moveLeft(qMax(frame.left(), area.left()));
        frame.moveTop(qMax(frame.top(), area.top()));
    }
    move(frame.topLeft());
}

void Dialog::ShowWindowNoActivate()
{
    QWidget* active = QApplication::activeWindow();
    // The window that was active before showing is remembered for changeEvent to reactivate;
    // nothing is remembered when this dialog itself is active.
    m_keepActive = active != this ? active : nullptr;
    setAttribute(Qt::WA_ShowWithoutActivating);
    show();
}

void Dialog::SetClosable(bool closable)
{
    m_closable = closable;
    const bool visible = isVisible();
    // setWindowFlags hides the window, so a dialog that was visible is shown again.
    setWindowFlags(DialogFlags(closable));
    if (visible)
        show();
}

void Dialog::DoDataExchange(DataExchange&) {}

bool Dialog::OnInitDialog()
{
    // By default the fields are filled from the members.
    UpdateData(false);
    return true;
}

void Dialog::OnOK()
{
    // A failed validation keeps the dialog open, with the focus on the rejected field.
    if (!UpdateData(true))
        return;
    EndDialog(IDOK);
}

void Dialog::OnCancel()
{
    EndDialog(IDCANCEL);
}

void Dialog::OnSysCommand(unsigned id)
{
    // The low four bits are masked off, so 0xF061 closes as well.
    if ((id & 0xFFF0) == SC_CLOSE)
        close();
}

void Dialog::accept()
{
    // Enter, Esc and QDialog's own calls arrive here, and a dialog that is not closable ignores
    // them.
    if (m_closable)
        OnOK();
}

void Dialog::reject()
{
    if (m_closable)
        OnCancel();
}

void Dialog::keyPressEvent(QKeyEvent* event)
{
    const bool enter = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
    // Only plain Enter or keypad Enter is handled here; with any other modifier the key goes on to
    // QDialog.
    if (enter && (event->modifiers() & ~Qt::KeypadModifier) == 0) {
        // Enter presses the focused button, else the default one, else means OK.
        auto* button = qobject_cast<QPushButton*>(focusWidget());
        if (!button || !button->isEnabled()) {
            button = nullptr;
            // The last visible, enabled default button in child order wins.
            for (QPushButton* b : findChildren<QPushButton*>())
                if (b->isDefault() && b->isVisible() && b->isEnabled())
                    button = b;
        }
        if (button)
            button->click();
        else
            accept();
        return;
    }
    QDialog::keyPressEvent(event);
}

void Dialog::closeEvent(QCloseEvent* event)
{
    // EndDialog's own close does not come here (QDialog filters it out).
    if (!m_closable || g_inputBlockers > 0) {
        // Because g_inputBlockers is global, a blocking dialog holds back close requests for every
        // dialog, itself included.
        event->ignore();
        return;
    }
    QDialog::closeEvent(event);
}

void Dialog::contextMenuEvent(QContextMenuEvent* event)
{
    // A right-click anywhere on the dialog opens the system menu at the pointer.
    GetSystemMenu()->exec(event->globalPos());
}

void Dialog::changeEvent(QEvent* event)
{
    // Window managers that ignore the request, and platforms that activate every
    // window that appears, still make it active: hand that back.
    if (event->type() == QEvent::ActivationChange && isActiveWindow() && m_keepActive && m_keepActive->isVisible())
        m_keepActive->activateWindow();
    QDialog::changeEvent(event);
}

namespace {

// Drops the user's input to every window of the program.
class InputBlocker : public QObject {
public:
    explicit InputBlocker(const QList<QPointer<QWidget>>& allowed) : m_allowed(allowed) {}

    bool eventFilter(QObject* object, QEvent* event) override
    {
        // Allowed widgets and their descendants get every event unchanged.
        if (IsAllowed(object))
            return false;
        switch (event->type()) {
        case QEvent::Shortcut:
        case QEvent::ShortcutOverride:
            // Shortcuts are swallowed even when not spontaneous, so no keyboard shortcut of the
            // program fires.
            return true;
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonRelease:
        case QEvent::MouseButtonDblClick:
        case QEvent::Wheel:
        case QEvent::KeyPress:
        case QEvent::KeyRelease:
        case QEvent::ContextMenu:
        case QEvent::TouchBegin:
        case QEvent::TouchUpdate:
        case QEvent::TouchEnd:
        case QEvent::TabletPress:
        case QEvent::TabletRelease:
            // Only spontaneous input, which comes from the window system, is dropped; events the
            // program sends itself still arrive.
            return event->spontaneous();
        default:
            return false;
        }
    }

private:
    bool IsAllowed(QObject* object) const
    {
        auto* w = qobject_cast<QWidget*>(object);
        for (const QPointer<QWidget>& allowed : m_allowed)
            if (w && allowed && allowed->isEnabled() && (w == allowed || allowed->isAncestorOf(w)))
                return true;
        return false;
    }

    QList<QPointer<QWidget>> m_allowed;
};

} // namespace

void Dialog::showEvent(QShowEvent* event)
{
    if (m_blocksInput && !m_inputBlocker) {
        // m_allowedInput is copied at this point, so AllowInput calls made after showing have no
        // effect until the next show.
        m_inputBlocker = std::make_unique<InputBlocker>(m_allowedInput);
        qApp->installEventFilter(m_inputBlocker.get());
        // Each shown blocking dialog adds one to the count, and StopBlockingInput takes it back.
        ++g_inputBlockers;
    }
    QDialog::showEvent(event);
}

void Dialog::hideEvent(QHideEvent* event)
{
    // Hiding removes the filter, so a hidden dialog never blocks input.
    StopBlockingInput();
    m_keepActive = nullptr;
    QDialog::hideEvent(event);
}

void Dialog::StopBlockingInput()
{
    if (m_inputBlocker) {
        m_inputBlocker.reset(); // a deleted filter leaves the application's list
        --g_inputBlockers;
    }
}

void RunInBackground(const std::function<void()>& job)
{
    QEventLoop loop;
    // QThread::create runs job on a new thread, and the local loop keeps this thread's events
    // flowing until finished quits it. Other event-driven code, including another RunInBackground,
    // can run inside this call.
    std::unique_ptr<QThread> worker(QThread::create(job));
    QObject::connect(worker.get(), &QThread::finished, &loop, &QEventLoop::quit);
    worker->start();
    loop.exec();
    // wait makes sure the thread has fully stopped before unique_ptr deletes it.
    worker->wait();
}

// ---------------------------------------------------------------- application

namespace {
Application* g_app = nullptr;
}

Application::Application()
{
    // The most recently constructed Application becomes the global one.
    g_app = this;
}

Application::~Application()
{
    // Only the current global clears the pointer; destroying an older object leaves a newer one
    // registered.
    if (g_app == this)
        g_app = nullptr;
}

bool Application::InitInstance()
{
    return true;
}

void Application::SetRegistryKey(const QString& key)
{
    // Only names where settings would go; the program stores none.
    QCoreApplication::setOrganizationName(key);
}

Application* GetApp()
{
    return g_app;
}

QLocale UiLocale(const QStringList& uiLanguages)
{
    // "zh", "zh_CN", "zh-Hant-TW": every Chinese gets the program's own texts.
    if (!uiLanguages.isEmpty() && QLocale(uiLanguages.first()).language() == QLocale::Chinese)
        return QLocale(QLocale::Chinese, QLocale::China);
    // An empty list gives English.
    return QLocale(QLocale::English, QLocale::UnitedStates);
}

namespace {

// Translators installed by InitFramework, taken out again when it runs once more.
QList<QTranslator*> g_translators;

void Install(const QString& file, const QString& dir)
{
    // Parented to qApp, so translators still installed at exit are freed; a file that fails to
    // load is deleted and never recorded.
    auto* translator = new QTranslator(qApp);
    if (translator->load(file, dir)) {
        QCoreApplication::installTranslator(translator);
        g_translators.append(translator);
    } else {
        delete translator;
    }
}

} // namespace

void InitFramework(const QLocale& ui)
{
    // Removing and deleting the previous set lets InitFramework switch languages without stacking
    // translations.
    for (QTranslator* translator : std::as_const(g_translators)) {
        QCoreApplication::removeTranslator(translator);
        delete translator;
    }
    g_translators.clear();

    // QLocale objects created without arguments now take the UI language.
    QLocale::setDefault(ui);
    if (ui.language() == QLocale::Chinese) {
        // The program's texts are Chinese already; Qt's own buttons follow them.
        Install(QStringLiteral("qtbase_zh_CN"), QLibraryInfo::path(QLibraryInfo::TranslationsPath));
    } else {
        const QString language = QLocale::languageToCode(ui.language());
        const QDir translations(QStringLiteral(":/i18n"));
        // For English, every file matching *_en.qm under :/i18n is installed, each loaded by its
        // bare name relative to that directory.
        for (const QString& file : translations.entryList({QStringLiteral("*_%1.qm").arg(language)}, QDir::Files))
            Install(file, translations.path());
    }
    // The dialogs' own loops decide when the program ends.
    QApplication::setQuitOnLastWindowClosed(false);
}

int RunApplication()
{
    // The result of InitInstance is ignored and the status is always 0; no event loop is started
    // here.
    if (g_app)
        g_app->InitInstance();
    return 0;
}

} // namespace fw
