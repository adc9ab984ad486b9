// The dialog framework on its own: dialogs from a layout table of this test,
// validated transfer, filter texts and Qt's choosers, message boxes, keys, and a
// window that blocks input without taking the activation.
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileSystemModel>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <memory>

#include "../fake_prompter.h"
#include "framework.h"

namespace {

// Template ids, resolved by FindDialogTemplate below.
enum { IDD_FORM = 200, IDD_NOTICE = 201 };
// Control ids shared by both templates. The Apply id is a plain button in the form and the default
// button in the notice.
enum { IDC_NAME = 10, IDC_COUNT = 11, IDC_NOTE = 12, IDC_APPLY = 13, IDC_LEFT = 14, IDC_RIGHT = 15, IDC_CLICKONLY = 16 };

using fw::ControlKind;
// Each entry gives kind, id, text, then x, y, width and height in dialog units, then flags;
// dialogUnits compares geometries with MapDialogRect of these numbers. IDC_CLICKONLY sits third
// but has no TabStop, so Tab skips it. Both labels are deliberately wider than their 20-unit
// boxes, one left-aligned and one right-aligned.
const fw::ControlTemplate kFormControls[] = {
    {ControlKind::Edit, IDC_NAME, "", 10, 10, 80, 14, fw::TabStop},
    {ControlKind::Edit, IDC_COUNT, "", 10, 30, 80, 14, fw::TabStop},
    {ControlKind::Edit, IDC_CLICKONLY, "", 10, 90, 80, 14, 0},
    {ControlKind::Edit, IDC_NOTE, "", 10, 50, 80, 14, fw::TabStop},
    {ControlKind::PushButton, IDC_APPLY, "Apply", 100, 10, 40, 14, fw::TabStop},
    {ControlKind::Label, IDC_LEFT, "a label much wider than its box", 10, 70, 20, 8, 0},
    {ControlKind::LabelRight, IDC_RIGHT, "another label wider than its box", 120, 80, 20, 8, 0},
};
// The default button comes first in this table, so Enter in the edit field below it presses Apply.
const fw::ControlTemplate kNoticeControls[] = {
    {ControlKind::Edit, IDC_NAME, "", 10, 30, 60, 14, fw::TabStop},
    {ControlKind::DefPushButton, IDC_APPLY, "Apply", 10, 10, 40, 14, fw::TabStop},
};
// Dialog sizes are 160 by 110 and 80 by 50 dialog units. The control counts come from std::size,
// so they always match their tables.
const fw::DialogTemplate kDialogs[] = {
    {IDD_FORM, "Form", 160, 110, "MS Shell Dlg", 9, kFormControls, int(std::size(kFormControls))},
    {IDD_NOTICE, "Notice", 80, 50, "MS Shell Dlg", 9, kNoticeControls, int(std::size(kNoticeControls))},
};

// A form over three members: text, a number from 10 to 20, text.
class FormDlg : public fw::Dialog {
public:
    // Binds the name field's change handler and Apply's click handler, both of which only count
    // calls.
    FormDlg() : fw::Dialog(IDD_FORM)
    {
        MapChanged(IDC_NAME, &FormDlg::OnNameChanged);
        MapClicked(IDC_APPLY, &FormDlg::OnApply);
    }
    QString m_name, m_note;
    // Starts at 15. A pass that fails before storing a number leaves 15, which the no-digit rows
    // of transfer_data expect.
    unsigned m_count = 15;
    int nameChanges = 0, applied = 0;

    QLineEdit* edit(int id) const { return qobject_cast<QLineEdit*>(GetDlgItem(id)); }

protected:
    // The order matters: name, count, count's range check, then note. A failure at count or its
    // range ends the pass before the note is read, which is why transfer expects m_note to stay
    // empty then. The range check comes right after the count so it tests the value just read.
    void DoDataExchange(fw::DataExchange& dx) override
    {
        fw::ExchangeText(dx, IDC_NAME, m_name);
        fw::ExchangeUInt(dx, IDC_COUNT, m_count);
        fw::ValidateRange(dx, m_count, 10, 20);
        fw::ExchangeText(dx, IDC_NOTE, m_note);
    }
    void OnNameChanged() { ++nameChanges; }
    void OnApply() { ++applied; }
};

} // namespace

namespace fw {

// Linear search over this test's own table; an unknown id gives null.
const DialogTemplate* FindDialogTemplate(int id)
{
    for (const DialogTemplate& t : kDialogs)
        if (t.id == id)
            return &t;
    return nullptr;
}
// This test supplies no string resources, so every lookup gives null; the same holds for icons
// below.
const StringResource* FindStringResource(int)
{
    return nullptr;
}
const IconResource* FindIconResource(int)
{
    return nullptr;
}

} // namespace fw

// Unlike the main-dialog test, the form is created only in slots that call showForm. keys builds
// its own FormDlg instead.
class FrameworkTest : public QObject {
    Q_OBJECT

private:
    FakePrompter m_prompter;
    std::unique_ptr<FormDlg> m_form;

    // Creates the form from IDD_FORM and waits until it is the active window, so focus and key
    // checks can follow.
    void showForm()
    {
        m_form = std::make_unique<FormDlg>();
        QVERIFY(m_form->Create(IDD_FORM));
        m_form->show();
        m_form->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(m_form.get()));
    }

private slots:
    void initTestCase() { fw::InitFramework(); }

    // Only the prompter is reset here; no dialog exists until a slot makes one.
    void init()
    {
        m_prompter = FakePrompter();
        fw::SetPrompter(&m_prompter);
    }

    void cleanup()
    {
        m_form.reset();
        fw::SetPrompter(nullptr);
    }

    void parseFilter_data()
    {
        // Descriptions and patterns alternate, separated by bars. A description followed directly
        // by "||" gets an empty pattern, while a trailing description with no bar after it is
        // dropped.
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QStringList>("pairs"); // description, pattern, ...
        QTest::newRow("two entries") << QByteArray("MP4(*.mp4)|*.mp4|TS(*.ts)|*.ts||")
                                     << QStringList{"MP4(*.mp4)", "*.mp4", "TS(*.ts)", "*.ts"};
        QTest::newRow("empty pattern") << QByteArray("文件夹(*.*)||") << QStringList{"文件夹(*.*)", ""};
        QTest::newRow("several patterns") << QByteArray("Video|*.mp4;*.ts||") << QStringList{"Video", "*.mp4;*.ts"};
        QTest::newRow("no closing bar") << QByteArray("A|*.a|B|*.b") << QStringList{"A", "*.a", "B", "*.b"};
        QTest::newRow("description without pattern") << QByteArray("A|*.a|B") << QStringList{"A", "*.a"};
        QTest::newRow("empty") << QByteArray("") << QStringList{};
    }

    // Each parsed filter is flattened into two list entries. A null text must also give an empty
    // list.
    void parseFilter()
    {
        QFETCH(QByteArray, text);
        QFETCH(QStringList, pairs);
        QStringList parsed;
        for (const fw::FileFilter& f : fw::ParseFilter(text.constData()))
            parsed << f.description << f.pattern;
        QCOMPARE(parsed, pairs);
        QVERIFY(fw::ParseFilter(nullptr).isEmpty());
    }

    void qtChooser_data()
    {
        // shown is the list of filter entries the chooser offers, and listed holds, per entry, the
        // sorted names that appear under it.
        QTest::addColumn<bool>("open");
        QTest::addColumn<QByteArray>("filter");
        QTest::addColumn<QStringList>("shown");         // the chooser's filter list
        QTest::addColumn<QList<QStringList>>("listed"); // files listed under each entry
        QTest::addColumn<QString>("proposed");

        // "clip" has no dot. It must still appear under "*.*", and it is listed under the save
        // row's empty pattern too.
        const QStringList all{"clip", "clip.mp4", "notes.txt"};
        QTest::newRow("open, every file first")
            << true << QByteArray("其他文件(*.*)|*.*|MP4(*.mp4)|*.mp4|Text|*.txt;*.mp4||")
            << QStringList{"其他文件(*.*)", "MP4(*.mp4)", "Text"}
            << QList<QStringList>{all, {"clip.mp4"}, {"clip.mp4", "notes.txt"}} << QString();
        QTest::newRow("save, entry without pattern") << false << QByteArray("文件夹(*.*)||")
                                                     << QStringList{"文件夹(*.*)"} << QList<QStringList>{all}
                                                     << "out";
    }

    // Qt's own chooser, set up from the filter text: the descriptions as written,
    // the first one selected, and *.* meaning every file, also one without a dot.
    void qtChooser()
    {
        QFETCH(bool, open);
        QFETCH(QByteArray, filter);
        QFETCH(QStringList, shown);
        QFETCH(QList<QStringList>, listed);
        QFETCH(QString, proposed);

        QTemporaryDir dir;
        // Creates the three empty files so every filter has something to match.
        for (const char* name : {"clip", "clip.mp4", "notes.txt"}) {
            QFile f(dir.filePath(QString::fromUtf8(name)));
            QVERIFY(f.open(QIODevice::WriteOnly));
        }
        // With no prompter installed the chooser is expected to be Qt's own QFileDialog, found
        // below as the active modal widget.
        fw::SetPrompter(nullptr);
        QStringList shownFilters;
        QList<QStringList> listedFiles;
        int selected = -1, mode = -1;
        QString proposedName;
        // Runs inside DoModal's loop once the chooser is up; all values are gathered there and
        // checked after DoModal returns.
        QTimer::singleShot(0, this, [&] {
            auto* chooser = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
            if (!chooser)
                return;
            // Looks the file-type combo up by object name, which only Qt's widget-based dialog
            // provides.
            auto* types = chooser->findChild<QComboBox*>(QStringLiteral("fileTypeCombo"));
            auto* model = chooser->findChild<QFileSystemModel*>();
            if (!types || !model)
                return;
            for (int i = 0; i < types->count(); ++i)
                shownFilters << types->itemText(i);
            selected = types->currentIndex();
            mode = chooser->acceptMode();
            // The proposed name is read back from the first selected file and compared with what
            // was passed in.
            proposedName = QFileInfo(chooser->selectedFiles().value(0)).fileName();
            chooser->setDirectory(dir.path());
            for (int i = 0; i < types->count(); ++i) {
                // Each entry is selected through Qt's own name filter at the same index, so the
                // listing then reflects that entry's patterns.
                chooser->selectNameFilter(chooser->nameFilters().value(i));
                // Waits for the listing to settle; a wrong one is compared below.
                QStringList files;
                (void)QTest::qWaitFor([&] {
                    files.clear();
                    const QModelIndex root = model->index(dir.path());
                    for (int row = 0; row < model->rowCount(root); ++row)
                        files << model->index(row, 0, root).data().toString();
                    files.sort();
                    return files == listed.value(i);
                });
                listedFiles << files;
            }
            // Rejecting makes DoModal return IDCANCEL, which the check below expects.
            chooser->reject();
        });
        fw::FileDialog chooser(open, QString(), proposed, 0, filter.constData());
        QCOMPARE(chooser.DoModal(), int(fw::IDCANCEL));
        QCOMPARE(shownFilters, shown);
        QCOMPARE(selected, 0);
        // An open chooser must use AcceptOpen and a save chooser AcceptSave.
        QCOMPARE(mode, int(open ? QFileDialog::AcceptOpen : QFileDialog::AcceptSave));
        QCOMPARE(proposedName, proposed);
        QCOMPARE(listedFiles, listed);
    }

    void qtMessageBox_data()
    {
        // Maps each fw::Icon to the QMessageBox icon the real box must show.
        QTest::addColumn<fw::Icon>("icon");
        QTest::addColumn<int>("qtIcon");
        QTest::newRow("no icon") << fw::Icon::None << int(QMessageBox::NoIcon);
        QTest::newRow("warning") << fw::Icon::Warning << int(QMessageBox::Warning);
        QTest::newRow("information") << fw::Icon::Information << int(QMessageBox::Information);
    }

    // The real box: caption, text with its leading blanks, icon, one OK button in Chinese.
    void qtMessageBox()
    {
        QFETCH(fw::Icon, icon);
        QFETCH(int, qtIcon);
        // The form gives the box a parent. The prompter is then removed so the real QMessageBox
        // appears.
        showForm();
        fw::SetPrompter(nullptr);
        QString text, title, button;
        int shownIcon = -1, buttons = 0;
        // Fires inside the box's modal loop, records what it shows, then clicks the only button so
        // MessageBox can return.
        QTimer::singleShot(0, this, [&] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (!box)
                return;
            text = box->text();
            title = box->windowTitle();
            shownIcon = box->icon();
            buttons = box->buttons().size();
            button = box->buttons().value(0)->text();
            box->buttons().value(0)->click();
        });
        QCOMPARE(m_form->MessageBox(QStringLiteral("  切片完成"), QStringLiteral("OK"), icon), int(fw::IDOK));
        // The two leading blanks must survive unchanged in the shown text.
        QCOMPARE(text, QStringLiteral("  切片完成"));
        QCOMPARE(title, QStringLiteral("OK"));
        QCOMPARE(shownIcon, qtIcon);
        QCOMPARE(buttons, 1);
        QCOMPARE(button, QStringLiteral("确定"));
    }

    // Controls sit where their dialog units say, template order is tab order, and a
    // label wider than its box grows away from the side it is aligned to.
    void dialogUnits()
    {
        showForm();
        const QFont font = m_form->font();
        // The window's size is its 160 by 110 dialog units mapped to pixels.
        QCOMPARE(m_form->size(), fw::MapDialogRect(font, QRect(0, 0, 160, 110)).size());
        // 4 horizontal and 8 vertical dialog units map to exactly the font's dialog base units.
        QCOMPARE(fw::MapDialogRect(font, QRect(0, 0, 4, 8)).size(), fw::DialogBaseUnits(font));
        QCOMPARE(m_form->GetDlgItem(IDC_APPLY)->geometry(), fw::MapDialogRect(font, QRect(100, 10, 40, 14)));

        const QFontMetrics fm(font);
        QWidget* left = m_form->GetDlgItem(IDC_LEFT);
        QWidget* right = m_form->GetDlgItem(IDC_RIGHT);
        const QRect leftBox = fw::MapDialogRect(font, QRect(10, 70, 20, 8));
        const QRect rightBox = fw::MapDialogRect(font, QRect(120, 80, 20, 8));
        // The left-aligned label keeps its left edge and grows rightward; the right-aligned one
        // keeps its right edge and grows leftward. Both must end up at least as wide as their
        // text.
        QCOMPARE(left->x(), leftBox.x());
        QVERIFY(left->width() >= fm.horizontalAdvance(qobject_cast<QLabel*>(left)->text()));
        QCOMPARE(right->geometry().right(), rightBox.right());
        QVERIFY(right->width() >= fm.horizontalAdvance(qobject_cast<QLabel*>(right)->text()));

        QList<QWidget*> visited{m_form->focusWidget()};
        // Four Tabs visit name, count, note and Apply, then wrap to name. IDC_CLICKONLY is skipped
        // even though it is third in the table.
        for (int i = 0; i < 4; ++i) {
            QTest::keyClick(m_form->focusWidget(), Qt::Key_Tab);
            visited << m_form->focusWidget();
        }
        QCOMPARE(visited, (QList<QWidget*>{m_form->GetDlgItem(IDC_NAME), m_form->GetDlgItem(IDC_COUNT),
                                           m_form->GetDlgItem(IDC_NOTE), m_form->GetDlgItem(IDC_APPLY),
                                           m_form->GetDlgItem(IDC_NAME)}));
        QCOMPARE(m_form->GetDlgItem(IDC_CLICKONLY)->focusPolicy(), Qt::ClickFocus);
        // An id with no control gives null.
        QVERIFY(!m_form->GetDlgItem(-99));
    }

    // Reading a number field as sscanf "%u" would, over its first 63 characters,
    // then its range test (10 to 20 here).
    void transfer_data()
    {
        // message is empty when the text is accepted, and member is the count after the pass.
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("message"); // empty: accepted
        QTest::addColumn<unsigned>("member");

        const QString positive = QStringLiteral("请输入一个正整数。");
        const QString range = QStringLiteral("请输入一个 10 至 20 之间的整数。");
        // Leading blanks, a tab, "+" and trailing letters are all accepted. Text without digits
        // leaves 15 with the no-number warning. "-1" wraps to 4294967295, and "-0" reads 0 and
        // then fails the range test.
        QTest::newRow("plain") << "12" << "" << 12u;
        QTest::newRow("trailing letters") << "12abc" << "" << 12u;
        QTest::newRow("leading blanks and tab") << " \t12" << "" << 12u;
        QTest::newRow("plus sign") << "+12" << "" << 12u;
        QTest::newRow("lower bound") << "10" << "" << 10u;
        QTest::newRow("upper bound") << "20" << "" << 20u;
        QTest::newRow("below") << "9" << range << 9u;
        QTest::newRow("above") << "21" << range << 21u;
        QTest::newRow("empty") << "" << positive << 15u;
        QTest::newRow("letters only") << "abc" << positive << 15u;
        QTest::newRow("sign only") << "-" << positive << 15u;
        QTest::newRow("minus one wraps like %u") << "-1" << range << 4294967295u;
        QTest::newRow("minus zero") << "-0" << range << 0u;
        // 4294967308 is 2^32 + 12. The expected value is 4294967295, not 12, so an overflow lands
        // above the range instead of wrapping into it; the same goes for the negative row.
        QTest::newRow("2^32+12 does not wrap into range") << "4294967308" << range << 4294967295u;
        QTest::newRow("-4294967284 does not wrap into range") << "-4294967284" << range << 4294967295u;
        // 61 blanks plus "12" make 63 characters, all scanned, giving 12. With 62 blanks only the
        // "1" falls within 63 characters, giving 1, which fails the 10 to 20 test.
        QTest::newRow("63 characters scanned") << QString(61, ' ') + "12" << "" << 12u;
        QTest::newRow("64th character ignored") << QString(62, ' ') + "12" << range << 1u;
    }

    // A failing field shows its message, takes the focus with its text selected, and
    // ends the pass: the fields after it are not read.
    void transfer()
    {
        QFETCH(QString, text);
        QFETCH(QString, message);
        QFETCH(unsigned, member);
        showForm();
        // Neither field has a change handler, so nothing is validated until UpdateData below.
        m_form->edit(IDC_COUNT)->setText(text);
        m_form->edit(IDC_NOTE)->setText(QStringLiteral("note"));

        // Reading direction: fields into members. It returns false as soon as a field fails.
        const bool ok = m_form->UpdateData(true);

        QCOMPARE(m_form->m_count, member);
        QCOMPARE(ok, message.isEmpty());
        // An empty note after a failure shows the pass stopped before the note field.
        QCOMPARE(m_form->m_note, ok ? QStringLiteral("note") : QString());
        if (ok) {
            QVERIFY(m_prompter.messages.isEmpty());
            return;
        }
        QCOMPARE(m_prompter.messages.size(), 1);
        QCOMPARE(m_prompter.messages[0].text, message);
        QCOMPARE(m_prompter.messages[0].caption, QCoreApplication::applicationName());
        QCOMPARE(m_prompter.messages[0].icon, fw::Icon::Warning);
        QCOMPARE(m_form->focusWidget(), m_form->edit(IDC_COUNT));
        QCOMPARE(m_form->edit(IDC_COUNT)->selectedText(), text);
    }

    // Writing members into the fields runs no change handler; the user's typing does.
    void writingFieldsDoesNotNotify()
    {
        showForm();
        // Creation already wrote m_count into its field.
        QCOMPARE(m_form->edit(IDC_COUNT)->text(), QStringLiteral("15")); // shown at creation
        m_form->m_name = QStringLiteral("other");
        // Writing members out skips ValidateRange's check, so 70000 appears with no warning.
        m_form->m_count = 70000; // out of range: not tested in this direction
        QVERIFY(m_form->UpdateData(false));
        QCOMPARE(m_form->edit(IDC_NAME)->text(), QStringLiteral("other"));
        QCOMPARE(m_form->edit(IDC_COUNT)->text(), QStringLiteral("70000"));
        // Writing "other" into the name field ran no change handler.
        QCOMPARE(m_form->nameChanges, 0);
        QVERIFY(m_prompter.messages.isEmpty());

        // A real keystroke does run the handler, exactly once.
        QTest::keyClick(m_form->edit(IDC_NAME), Qt::Key_X);
        QCOMPARE(m_form->nameChanges, 1);
    }

    void keys_data()
    {
        QTest::addColumn<int>("templateId");
        QTest::addColumn<int>("focusId");
        QTest::addColumn<int>("key");
        // With closable false, neither Enter nor Escape may close the form.
        QTest::addColumn<bool>("closable");
        QTest::addColumn<int>("result"); // 0: the dialog stays open
        QTest::addColumn<int>("applied");

        // Enter on a field, whether Return or keypad Enter, closes with IDOK. Enter on a button
        // presses that button. In the notice, Enter presses the default button, and the dialog
        // stays open.
        QTest::newRow("Enter on a field means OK") << int(IDD_FORM) << int(IDC_NAME) << int(Qt::Key_Return) << true
                                                   << int(fw::IDOK) << 0;
        QTest::newRow("keypad Enter too") << int(IDD_FORM) << int(IDC_NOTE) << int(Qt::Key_Enter) << true
                                          << int(fw::IDOK) << 0;
        QTest::newRow("Enter on a button presses it") << int(IDD_FORM) << int(IDC_APPLY) << int(Qt::Key_Return)
                                                      << true << 0 << 1;
        QTest::newRow("Enter presses the default button") << int(IDD_NOTICE) << int(IDC_NAME)
                                                          << int(Qt::Key_Return) << true << 0 << 1;
        QTest::newRow("Escape") << int(IDD_FORM) << int(IDC_NAME) << int(Qt::Key_Escape) << true
                                << int(fw::IDCANCEL) << 0;
        QTest::newRow("unclosable: Enter") << int(IDD_FORM) << int(IDC_NAME) << int(Qt::Key_Return) << false << 0
                                           << 0;
        QTest::newRow("unclosable: Escape") << int(IDD_FORM) << int(IDC_NAME) << int(Qt::Key_Escape) << false << 0
                                            << 0;
    }

    void keys()
    {
        QFETCH(int, templateId);
        QFETCH(int, focusId);
        QFETCH(int, key);
        QFETCH(bool, closable);
        QFETCH(int, result);
        QFETCH(int, applied);

        FormDlg dlg;
        QVERIFY(dlg.Create(templateId));
        // Set before show, so the window flags checked below already reflect it.
        dlg.SetClosable(closable);
        dlg.show();
        dlg.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&dlg));
        QWidget* target = dlg.GetDlgItem(focusId);
        target->setFocus();
        QTest::keyClick(target, Qt::Key(key));

        QCOMPARE(dlg.isVisible(), result == 0);
        QCOMPARE(dlg.result(), result);
        QCOMPARE(dlg.applied, applied);
        // The close button hint appears only on closable dialogs.
        QCOMPARE(dlg.windowFlags().testFlag(Qt::WindowCloseButtonHint), closable);
        if (!closable) {
            // close() is refused on an unclosable dialog, but EndDialog still hides it and stores
            // its code, 7 here.
            QVERIFY(!dlg.close());
            QVERIFY(dlg.isVisible());
            dlg.EndDialog(7);
            QVERIFY(!dlg.isVisible());
            QCOMPARE(dlg.result(), 7);
        }
    }

    // A window shown without activation that blocks input: the active window keeps
    // the activation and its focus but takes no clicks or keys until it is gone.
    void blockingWindowWithoutActivation()
    {
        showForm();
        QLineEdit* name = m_form->edit(IDC_NAME);
        name->setFocus();
        // Confirms that typing reaches the form before the blocker appears.
        QTest::keyClick(name, Qt::Key_A);
        QCOMPARE(name->text(), QStringLiteral("a"));

        fw::Dialog blocker;
        // The blocker is a child window of the form, shown non-closable and input-blocking.
        QVERIFY(blocker.Create(IDD_NOTICE, m_form.get()));
        blocker.SetClosable(false);
        blocker.SetBlocksInput(true);
        blocker.ShowWindowNoActivate();
        QVERIFY(QTest::qWaitForWindowExposed(&blocker));
        // QTRY waits for activation to settle on the form; the second check after 50 ms catches a
        // late switch to the blocker.
        QTRY_COMPARE(QApplication::activeWindow(), m_form.get());
        QTest::qWait(50); // no late activation either
        QCOMPARE(QApplication::activeWindow(), m_form.get());
        QVERIFY(!blocker.isActiveWindow());
        QCOMPARE(QApplication::focusWidget(), name);

        // A key, a click on Apply, Escape, and a key into the blocker itself must all have no
        // effect while the blocker is shown.
        QTest::keyClick(name, Qt::Key_B);
        QTest::mouseClick(m_form->GetDlgItem(IDC_APPLY), Qt::LeftButton);
        QTest::keyClick(name, Qt::Key_Escape);
        QTest::keyClick(blocker.GetDlgItem(IDC_NAME), Qt::Key_C);
        QCOMPARE(name->text(), QStringLiteral("a"));
        QCOMPARE(qobject_cast<QLineEdit*>(blocker.GetDlgItem(IDC_NAME))->text(), QString());
        QCOMPARE(m_form->applied, 0);
        QVERIFY(m_form->isVisible());
        // Neither window can be closed while the blocker is up.
        QVERIFY(!blocker.close());
        QVERIFY(!m_form->close());
        QVERIFY(blocker.isVisible() && m_form->isVisible());

        // Once EndDialog hides the blocker, input reaches the form again: the typed B lands and
        // Apply runs once.
        blocker.EndDialog(0);
        QVERIFY(!blocker.isVisible());
        QTest::keyClick(name, Qt::Key_B);
        QTest::mouseClick(m_form->GetDlgItem(IDC_APPLY), Qt::LeftButton);
        QCOMPARE(name->text(), QStringLiteral("ab"));
        QCOMPARE(m_form->applied, 1);
    }
};

QTEST_MAIN(FrameworkTest)
#include "framework_test.moc"
