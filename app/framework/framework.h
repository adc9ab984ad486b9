// A small dialog framework over Qt Widgets: dialogs built from layout tables in
// dialog units, validated data transfer between members and fields, file choosers
// and message boxes behind a replaceable prompter, and the application object.
#pragma once

#include <QDialog>
#include <QIcon>
#include <QList>
#include <QLocale>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <vector>

class QLineEdit;
class QMenu;

namespace fw {

// Results of dialogs and message boxes.
enum : int { IDOK = 1, IDCANCEL = 2 };
// Window-menu command that closes the dialog.
enum : unsigned { SC_CLOSE = 0xF060 };

// ---------------------------------------------------------------- resources

enum class ControlKind { Edit, PushButton, DefPushButton, GroupBox, Label, LabelRight, Icon, ProgressBar };
enum : unsigned { TabStop = 1, Group = 2 };

// Position and size in dialog units: x and width in quarters of the dialog font's
// average character width, y and height in eighths of its height.
struct ControlTemplate {
    ControlKind kind;
    int id; // -1 for controls the code never addresses
    const char* text;
    int x, y, cx, cy;
    unsigned style;
    int resource = 0; // icon resource of an Icon control
};

struct DialogTemplate {
    int id;
    const char* caption;
    int cx, cy;
    const char* font; // "MS Shell Dlg" stands for the desktop's own dialog font
    int pointSize;
    const ControlTemplate* controls;
    int controlCount;
};

struct StringResource {
    int id;
    const char* text;
};

struct IconResource {
    int id;
    const char* pathPattern; // %1 is the size in pixels
    const int* sizes;
    int sizeCount;
};

// Texts of the tables (captions, control texts, strings) are looked up in this
// translation context when a dialog is built or a string loaded; mark them with
// QT_TRANSLATE_NOOP("Resources", ...).
extern const char* const kResourceContext;

// Defined with the resource tables.
const DialogTemplate* FindDialogTemplate(int id);
const StringResource* FindStringResource(int id);
const IconResource* FindIconResource(int id);

QString LoadString(int id); // empty when there is no such string
QIcon LoadIcon(int id);     // every listed size

// Pixels per 4 horizontal and 8 vertical dialog units of a font.
QSize DialogBaseUnits(const QFont& font);
QRect MapDialogRect(const QFont& font, const QRect& dialogUnits);

// ---------------------------------------------------------------- prompts

enum class Icon { None, Warning, Information };

struct FileFilter {
    QString description;
    QString pattern;
};

// "desc|pattern|desc|pattern||" into its pairs.
QList<FileFilter> ParseFilter(const char* text);

struct FileRequest {
    bool open = true; // open chooser, else save chooser
    QString defaultExt;
    QString fileName; // proposed name
    QList<FileFilter> filters; // the first is selected
};

// Every message box and file chooser goes through the current prompter, so tests
// can answer them without real windows.
class Prompter {
public:
    virtual ~Prompter() = default;
    // Shows a box with a single OK button; returns IDOK.
    virtual int ShowMessage(QWidget* owner, const QString& text, const QString& caption, Icon icon) = 0;
    // Returns IDOK with the chosen path, or IDCANCEL.
    virtual int ChooseFile(QWidget* owner, const FileRequest& request, QString& path) = 0;
};

// Installs a prompter (nullptr: the Qt dialogs); returns the previous one.
Prompter* SetPrompter(Prompter* prompter);

class FileDialog {
public:
    FileDialog(bool openFileDialog, const QString& defaultExt = {}, const QString& fileName = {},
               unsigned flags = 0, const char* filter = nullptr, QWidget* parent = nullptr);
    int DoModal();
    QString GetPathName() const { return m_path; }
    QString GetFileName() const; // name part, with its extension
    QString GetFileExt() const;  // after the name's last dot, without it; empty without a dot

private:
    FileRequest m_request;
    QWidget* m_parent;
    QString m_path;
};

// ---------------------------------------------------------------- dialogs

class Dialog;

// One pass of UpdateData. After the first failure every later exchange is skipped.
class DataExchange {
public:
    DataExchange(Dialog* dialog, bool saveAndValidate) : m_bSaveAndValidate(saveAndValidate), m_pDlgWnd(dialog) {}
    const bool m_bSaveAndValidate;
    Dialog* const m_pDlgWnd;

    bool Failed() const { return m_failed; }
    QLineEdit* PrepareEdit(int id); // nullptr once failed or when there is no such edit
    void Fail();                    // focus and select the last field, stop the pass

private:
    QLineEdit* m_lastEdit = nullptr;
    bool m_failed = false;
};

void ExchangeText(DataExchange& dx, int id, QString& value);
// Reading scans like sscanf "%u" over the first 63 characters.
void ExchangeUInt(DataExchange& dx, int id, unsigned& value);
void ValidateRange(DataExchange& dx, unsigned value, unsigned minValue, unsigned maxValue);

class Dialog : public QDialog {
public:
    explicit Dialog(int templateId = 0, QWidget* parent = nullptr);
    ~Dialog() override;

    int DoModal();
    bool Create(int templateId, QWidget* parent = nullptr); // modeless; shown by the caller
    void EndDialog(int result);
    bool UpdateData(bool saveAndValidate = true);

    QWidget* GetDlgItem(int id) const;
    int MessageBox(const QString& text, const QString& caption, Icon icon = Icon::None);
    QMenu* GetSystemMenu(); // the right-click menu; built on first use
    void SetIcon(const QIcon& icon) { setWindowIcon(icon); }
    void CenterWindow(QWidget* alternateOwner = nullptr);
    // Shows the window while the active window keeps the activation and its keyboard
    // focus; an activation the window gets anyway goes back to that window.
    void ShowWindowNoActivate();
    // A dialog that is not closable has no close button and ignores Esc, Enter and
    // close requests; only EndDialog ends it.
    void SetClosable(bool closable);
    // While shown, the dialog keeps the user's clicks and keys from every window of
    // the program, and close requests from its dialogs, as a modal window does, but
    // without the activation that Qt gives a modal window when it appears.
    void SetBlocksInput(bool blocks) { m_blocksInput = blocks; }
    // While this dialog blocks input, `widget` and its children still take it (a stop
    // button, say); set before the dialog is shown.
    void AllowInput(QWidget* widget) { m_allowedInput.append(widget); }

protected:
    virtual void DoDataExchange(DataExchange& dx);
    virtual bool OnInitDialog(); // true: focus goes to the first tab stop
    virtual void OnOK();
    virtual void OnCancel();
    virtual void OnSysCommand(unsigned id);

    // Entries of the dialog's message map, connected when its controls are made.
    template <class D>
    void MapClicked(int id, void (D::*handler)())
    {
        m_messageMap.push_back({false, id, [this, handler] { (static_cast<D*>(this)->*handler)(); }});
    }
    template <class D>
    void MapChanged(int id, void (D::*handler)())
    {
        m_messageMap.push_back({true, id, [this, handler] { (static_cast<D*>(this)->*handler)(); }});
    }

    void accept() override;
    void reject() override;
    void keyPressEvent(QKeyEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void changeEvent(QEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    struct MapEntry {
        bool changed; // EN_CHANGE-like, else clicked
        int id;
        std::function<void()> handler;
    };

    bool BuildControls(int templateId);
    void InitDialog();
    void StopBlockingInput();

    int m_templateId;
    bool m_built = false;
    bool m_closable = true;
    int m_transferDepth = 0; // change notifications are dropped while > 0
    std::vector<MapEntry> m_messageMap;
    QMenu* m_systemMenu = nullptr;
    bool m_blocksInput = false;
    std::unique_ptr<QObject> m_inputBlocker; // event filter on the application while shown
    QList<QPointer<QWidget>> m_allowedInput;
    QPointer<QWidget> m_keepActive;          // gets back any activation of this window
};

// Runs job on a worker thread while this thread keeps handling events (painting,
// queued calls); returns when the job has finished.
void RunInBackground(const std::function<void()>& job);

// ---------------------------------------------------------------- application

class Application {
public:
    Application();
    virtual ~Application();
    virtual bool InitInstance();

    void SetRegistryKey(const QString& key);
    QIcon LoadIcon(int id) const { return fw::LoadIcon(id); }

    QWidget* m_pMainWnd = nullptr;
};

Application* GetApp();

// The language of the windows for the user's languages, most preferred first (as
// QLocale::system().uiLanguages() gives them): Chinese when the first is Chinese,
// English otherwise.
QLocale UiLocale(const QStringList& uiLanguages);

// Once a QApplication exists: the windows' language and no quitting behind the
// dialogs' back when a window closes. The texts in the code are Chinese, the
// program's own language, shown with Qt's Chinese translation. For another language
// the program's translations compiled in under :/i18n ("*_<language>.qm") are
// loaded, and Qt's own texts stay as Qt writes them (English).
void InitFramework(const QLocale& ui = QLocale(QLocale::Chinese, QLocale::China));
// The entry point: runs the application object's InitInstance; returns the exit status.
int RunApplication();

} // namespace fw
