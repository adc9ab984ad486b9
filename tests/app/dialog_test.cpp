// Main dialog: defaults, layout, validation of the number fields, keys, About box.
#include <QFontDatabase>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QTimer>
#include <QtTest>

#include <memory>

#include "fake_prompter.h"
#include "local_address.h"
#include "velomardlg.h"

namespace {

// Expected warning when a number field yields no digits at all, as the "port empty" row shows. It
// is compared verbatim with the text the fake prompter records.
const QString kPositive = QStringLiteral("请输入一个正整数。");

// Builds the expected out-of-range warning. %1 takes lo and %2 takes hi, so RangeMessage(1, 500)
// puts 1 first and 500 second, matching the order the dialog is expected to use.
QString RangeMessage(unsigned lo, unsigned hi)
{
    return QStringLiteral("请输入一个 %1 至 %2 之间的整数。").arg(lo).arg(hi);
}

} // namespace

// Each slot runs against a freshly created and shown main dialog from init, and every message box
// or chooser it raises is recorded by m_prompter instead of appearing on screen.
class DialogTest : public QObject {
    Q_OBJECT

private:
    // Reset to an empty FakePrompter before every test, so message and request counts in each test
    // start at zero.
    FakePrompter m_prompter;
    // Created and shown in init, destroyed in cleanup while the fake prompter is still installed.
    std::unique_ptr<CVelomarDlg> m_dlg;

    // qobject_cast yields null when the id names no QLineEdit. Callers dereference the result
    // directly, so only ids of edit fields may be passed.
    QLineEdit* edit(int id) const { return qobject_cast<QLineEdit*>(m_dlg->GetDlgItem(id)); }

    // Sets a field's text without any change notification reaching the dialog.
    void setQuietly(int id, const QString& text)
    {
        // The blocker holds back the edit's signals until the end of this scope, so the dialog
        // sees no text change and records no message. Tests use this to stage later fields before
        // one notified change.
        QSignalBlocker block(edit(id));
        edit(id)->setText(text);
    }

    // Keeps only the texts, in the order the boxes were shown, so one QCOMPARE against a
    // QStringList checks both count and order.
    QStringList messageTexts() const
    {
        QStringList texts;
        for (const ShownMessage& m : m_prompter.messages)
            texts << m.text;
        return texts;
    }

private slots:
    // Runs once before all slots; every dialog below is created after it.
    void initTestCase() { fw::InitFramework(); }

    // The prompter is installed before the dialog is created, so anything raised during creation
    // is recorded. SetDefaultSettings runs before Create so that creation shows the defaults that
    // defaultsShown checks.
    void init()
    {
        m_prompter = FakePrompter();
        fw::SetPrompter(&m_prompter);
        m_dlg = std::make_unique<CVelomarDlg>();
        m_dlg->SetDefaultSettings();
        QVERIFY(m_dlg->Create(CVelomarDlg::IDD));
        m_dlg->show();
        m_dlg->activateWindow();
        // Key clicks and focusWidget checks in later slots need the dialog to be the active
        // window, so setup fails here if activation never arrives.
        QVERIFY(QTest::qWaitForWindowActive(m_dlg.get()));
    }

    void cleanup()
    {
        // The dialog goes first; the prompter is unhooked only after it is gone.
        m_dlg.reset();
        fw::SetPrompter(nullptr);
    }

    void defaultsShown()
    {
        // The expected address is computed on the machine running the test, so this row follows
        // whatever local_ipv4_address reports there.
        QCOMPARE(edit(IDC_SERVER_ADDRESS)->text(), QString::fromStdString(local_ipv4_address()));
        QCOMPARE(edit(IDC_SERVER_PORT)->text(), QStringLiteral("80"));
        QCOMPARE(edit(IDC_MAX_SEGMENTS)->text(), QStringLiteral("50"));
        QCOMPARE(edit(IDC_SEGMENT_DURATION)->text(), QStringLiteral("10"));
        QCOMPARE(edit(IDC_INDEX_NAME)->text(), QStringLiteral("video_list"));
        QCOMPARE(edit(IDC_INPUT_PATH)->text(), QString());
        QCOMPARE(edit(IDC_OUTPUT_PATH)->text(), QString());
        QCOMPARE(m_dlg->windowTitle(), QStringLiteral("Velomar"));
        QCOMPARE(m_dlg->focusWidget(), edit(IDC_SERVER_ADDRESS));
        // Showing the defaults is a transfer into the fields, which must not validate.
        QVERIFY(m_prompter.messages.isEmpty());

        // Widths are sorted before comparing because the order from availableSizes is not relied
        // on. The icon must offer exactly these five sizes, no more and no fewer.
        QList<int> sizes;
        for (const QSize& s : m_dlg->windowIcon().availableSizes())
            sizes << s.width();
        std::sort(sizes.begin(), sizes.end());
        QCOMPARE(sizes, (QList<int>{16, 24, 32, 48, 256}));
    }

    void chineseTextsAndFont()
    {
        // Standard buttons take their texts from the QPlatformTheme context, so these translations
        // decide what OK and Cancel show. A font family for Simplified Chinese must also exist for
        // those texts to render.
        QCOMPARE(QCoreApplication::translate("QPlatformTheme", "OK"), QStringLiteral("确定"));
        QCOMPARE(QCoreApplication::translate("QPlatformTheme", "Cancel"), QStringLiteral("取消"));
        QVERIFY(!QFontDatabase::families(QFontDatabase::SimplifiedChinese).isEmpty());
    }

    // The three templates are built by a plain fw::Dialog, so only the layout tables are checked,
    // not any logic of CVelomarDlg.
    void layout_data()
    {
        QTest::addColumn<int>("templateId");
        QTest::newRow("main") << IDD_VELOMAR_DIALOG;
        QTest::newRow("about") << IDD_ABOUTBOX;
        QTest::newRow("progress") << IDD_PROGRESS;
    }

    // Every control lies inside its window, no two input controls overlap, and no
    // text is cut off by its box in the desktop's font.
    void layout()
    {
        QFETCH(int, templateId);
        fw::Dialog dialog;
        QVERIFY(dialog.Create(templateId));
        const QFontMetrics fm(dialog.font());
        // Only direct children are compared, so widgets that Qt nests inside a control are not
        // treated as separate controls.
        const QList<QWidget*> controls = dialog.findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly);
        QVERIFY(!controls.isEmpty());
        for (QWidget* w : controls) {
            // The control's class name is printed on failure, since the controls have no other
            // readable label here.
            QVERIFY2(dialog.rect().contains(w->geometry()), qPrintable(w->metaObject()->className()));
            QString text;
            // For a button, two average character widths are taken off for its frame. For example,
            // an 80 px button with an average width of 6 px leaves 68 px for the text. Other
            // widget kinds keep an empty text, which measures 0 and always fits.
            int room = w->width();
            if (auto* label = qobject_cast<QLabel*>(w)) {
                text = label->text();
            } else if (auto* button = qobject_cast<QPushButton*>(w)) {
                text = button->text();
                room -= 2 * fm.averageCharWidth();
            } else if (auto* box = qobject_cast<QGroupBox*>(w)) {
                text = box->title();
            }
            QVERIFY2(fm.horizontalAdvance(text) <= room, qPrintable(text));
            // Controls that never take focus, such as labels and group boxes, may overlap others
            // (a group box encloses its fields). Only focusable controls are compared pairwise,
            // and each pair is checked from both sides.
            if (w->focusPolicy() == Qt::NoFocus)
                continue;
            for (QWidget* other : controls)
                if (other != w && other->focusPolicy() != Qt::NoFocus)
                    QVERIFY(!w->geometry().intersects(other->geometry()));
        }
    }

    // The expected order lists eleven widgets and ends with the address field again, so a Tab from
    // Start must wrap back to the first field.
    void tabOrder()
    {
        QList<QWidget*> expected;
        for (int id : {IDC_SERVER_ADDRESS, IDC_SERVER_PORT, IDC_MAX_SEGMENTS, IDC_SEGMENT_DURATION, IDC_INDEX_NAME,
                       IDC_INPUT_PATH, IDC_OUTPUT_PATH, IDC_CHOOSE_INPUT, IDC_CHOOSE_OUTPUT, IDC_START,
                       IDC_SERVER_ADDRESS})
            expected << m_dlg->GetDlgItem(id);
        // Starts from the current focus, which init leaves on the address field, and then presses
        // Tab ten times to fill the remaining entries.
        QList<QWidget*> visited{m_dlg->focusWidget()};
        while (visited.size() < expected.size()) {
            QTest::keyClick(m_dlg->focusWidget(), Qt::Key_Tab);
            visited << m_dlg->focusWidget();
        }
        QCOMPARE(visited, expected);
    }

    // One change of a number field's text, as a paste or a keystroke gives it.
    void numberField_data()
    {
        // Each row gives the field to change, its new text, the expected warning (empty means
        // accepted), and the member value afterwards.
        QTest::addColumn<int>("id");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("message"); // empty: accepted
        QTest::addColumn<unsigned>("member");

        // Port allows 0 to 65535, segments 1 to 500, and duration 5 to 14400. Rows sit on and just
        // past each bound.
        const QString range0 = RangeMessage(0, 65535), range1 = RangeMessage(1, 500), range5 = RangeMessage(5, 14400);
        // Only the leading digits count: "80abc" stores 80. "-1" wraps to 4294967295 and then
        // fails the range test. An empty field keeps the old 80 and gets the no-number warning. A
        // rejected 65536 is still stored in the member.
        QTest::newRow("port trailing letters") << IDC_SERVER_PORT << "80abc" << "" << 80u;
        QTest::newRow("port leading blanks") << IDC_SERVER_PORT << "  81" << "" << 81u;
        QTest::newRow("port empty") << IDC_SERVER_PORT << "" << kPositive << 80u;
        QTest::newRow("port minus one") << IDC_SERVER_PORT << "-1" << range0 << 4294967295u;
        QTest::newRow("port 0") << IDC_SERVER_PORT << "0" << "" << 0u;
        QTest::newRow("port 65535") << IDC_SERVER_PORT << "65535" << "" << 65535u;
        QTest::newRow("port 65536") << IDC_SERVER_PORT << "65536" << range0 << 65536u;
        QTest::newRow("segments 0") << IDC_MAX_SEGMENTS << "0" << range1 << 0u;
        QTest::newRow("segments 1") << IDC_MAX_SEGMENTS << "1" << "" << 1u;
        QTest::newRow("segments 500") << IDC_MAX_SEGMENTS << "500" << "" << 500u;
        QTest::newRow("segments 501") << IDC_MAX_SEGMENTS << "501" << range1 << 501u;
        QTest::newRow("duration 4") << IDC_SEGMENT_DURATION << "4" << range5 << 4u;
        QTest::newRow("duration 5") << IDC_SEGMENT_DURATION << "5" << "" << 5u;
        QTest::newRow("duration 14400") << IDC_SEGMENT_DURATION << "14400" << "" << 14400u;
        QTest::newRow("duration 14401") << IDC_SEGMENT_DURATION << "14401" << range5 << 14401u;
    }

    // Setting the text without blocking signals lets the dialog react to the change, so each row
    // exercises the dialog's own validation on edit.
    void numberField()
    {
        QFETCH(int, id);
        QFETCH(QString, text);
        QFETCH(QString, message);
        QFETCH(unsigned, member);

        edit(id)->setText(text);

        // Picks the member bound to the changed field. Any id other than port or segments is taken
        // to be the duration.
        const unsigned actual = id == IDC_SERVER_PORT    ? m_dlg->m_nServerPort
                                : id == IDC_MAX_SEGMENTS ? m_dlg->m_nMaxSegments
                                                         : m_dlg->m_nSegmentDuration;
        QCOMPARE(actual, member);
        // An accepted row must raise no box. A rejected row must raise exactly one warning,
        // captioned with the application name, and then return focus to the field with its whole
        // text selected.
        if (message.isEmpty()) {
            QVERIFY(m_prompter.messages.isEmpty());
            return;
        }
        QCOMPARE(messageTexts(), QStringList{message});
        QCOMPARE(m_prompter.messages[0].caption, QCoreApplication::applicationName());
        QCOMPARE(m_prompter.messages[0].icon, fw::Icon::Warning);
        QCOMPARE(m_dlg->focusWidget(), edit(id));
        QCOMPARE(edit(id)->selectedText(), text);
    }

    // After selectAll, the keystroke replaces "10" with "3". Since 3 is below 5, the range warning
    // appears at once, the member still holds 3, and the field keeps focus with "3" selected.
    void typingThreeOverDuration()
    {
        QLineEdit* duration = edit(IDC_SEGMENT_DURATION);
        duration->setFocus();
        duration->selectAll();
        QTest::keyClick(duration, Qt::Key_3);

        QCOMPARE(messageTexts(), QStringList{RangeMessage(5, 14400)});
        QCOMPARE(m_dlg->m_nSegmentDuration, 3u);
        QCOMPARE(m_dlg->focusWidget(), duration);
        QCOMPARE(duration->selectedText(), QStringLiteral("3"));
    }

    // A failing number stops the transfer: the fields after it are not read.
    void failedTransferStopsAtField()
    {
        // Segments and index name are staged without notification, so the port change below is the
        // only change the dialog sees.
        setQuietly(IDC_MAX_SEGMENTS, QStringLiteral("7"));
        setQuietly(IDC_INDEX_NAME, QStringLiteral("clip"));
        // An empty port fails, and the members read after it keep their defaults (50 and
        // "video_list"). The staged texts were never read, which shows the pass stopped at the
        // failing field.
        edit(IDC_SERVER_PORT)->setText(QString());
        QCOMPARE(messageTexts(), QStringList{kPositive});
        QCOMPARE(m_dlg->m_nServerPort, 80u);
        QCOMPARE(m_dlg->m_nMaxSegments, 50u);
        QCOMPARE(m_dlg->m_strIndexName, QStringLiteral("video_list"));

        // Once the port is valid the whole pass completes and picks up the staged 7 and "clip".
        // Exactly one message has still been shown.
        edit(IDC_SERVER_PORT)->setText(QStringLiteral("8080"));
        QCOMPARE(m_prompter.messages.size(), 1);
        QCOMPARE(m_dlg->m_nServerPort, 8080u);
        QCOMPARE(m_dlg->m_nMaxSegments, 7u);
        QCOMPARE(m_dlg->m_strIndexName, QStringLiteral("clip"));
    }

    // 70000 exceeds 65535 and raises the first range warning.
    void invalidPortReshownWhileTypingIndexName()
    {
        edit(IDC_SERVER_PORT)->setText(QStringLiteral("70000"));
        QCOMPARE(m_prompter.messages.size(), 1);

        QLineEdit* index = edit(IDC_INDEX_NAME);
        index->setFocus();
        index->end(false);
        // Typing in the index field starts another pass, which fails again at the port. The same
        // warning appears a second time and focus jumps back to the port. The widget shows
        // "video_listx", but the member still holds the old name because the pass ended before
        // reaching it.
        QTest::keyClick(index, Qt::Key_X);
        QCOMPARE(messageTexts(), (QStringList{RangeMessage(0, 65535), RangeMessage(0, 65535)}));
        QCOMPARE(m_dlg->focusWidget(), edit(IDC_SERVER_PORT));
        QCOMPARE(index->text(), QStringLiteral("video_listx"));
        QCOMPARE(m_dlg->m_strIndexName, QStringLiteral("video_list"));

        // With a valid port the pass reaches the index field and stores the typed text.
        edit(IDC_SERVER_PORT)->setText(QStringLiteral("8080"));
        QCOMPARE(m_dlg->m_strIndexName, QStringLiteral("video_listx"));
    }

    void keys_data()
    {
        // result 0 means the dialog stays open, messages counts warnings shown, and choosers
        // counts file chooser requests.
        QTest::addColumn<int>("focusId");
        QTest::addColumn<int>("key");
        QTest::addColumn<bool>("invalidPort");
        QTest::addColumn<int>("result"); // 0: the dialog stays open
        QTest::addColumn<int>("messages");
        QTest::addColumn<int>("choosers");

        // Enter on a field closes with IDOK only if the pass succeeds. With a bad port it shows
        // one warning and stays open. Enter on the choose-input button presses it, giving one
        // chooser request that the fake cancels because it has no answers. Escape cancels without
        // validating, even with a bad port.
        QTest::newRow("Enter, fields valid") << IDC_INDEX_NAME << int(Qt::Key_Return) << false << int(fw::IDOK) << 0 << 0;
        QTest::newRow("Enter, port invalid") << IDC_INDEX_NAME << int(Qt::Key_Return) << true << 0 << 1 << 0;
        QTest::newRow("Enter on the open button") << IDC_CHOOSE_INPUT << int(Qt::Key_Return) << false << 0 << 0 << 1;
        QTest::newRow("Escape") << IDC_SERVER_PORT << int(Qt::Key_Escape) << true << int(fw::IDCANCEL) << 0 << 0;
    }

    void keys()
    {
        QFETCH(int, focusId);
        QFETCH(int, key);
        QFETCH(bool, invalidPort);
        QFETCH(int, result);
        QFETCH(int, messages);
        QFETCH(int, choosers);

        // Staged quietly so no warning appears before the key; any message counted afterwards
        // comes from the key alone.
        if (invalidPort)
            setQuietly(IDC_SERVER_PORT, QStringLiteral("70000"));
        QWidget* target = m_dlg->GetDlgItem(focusId);
        target->setFocus();
        QTest::keyClick(target, Qt::Key(key));

        // Visibility and result must agree: an open dialog has result 0 and a closed one carries
        // IDOK or IDCANCEL.
        QCOMPARE(m_dlg->isVisible(), result == 0);
        QCOMPARE(m_dlg->result(), result);
        QCOMPARE(m_prompter.messages.size(), messages);
        QCOMPARE(m_prompter.requests.size(), choosers);
    }

    void aboutFromContextMenu()
    {
        QStringList menuTexts;
        QString aboutTitle, okText;
        bool iconShown = false;
        // The checks after sendEvent rely on these callbacks running before it returns, inside the
        // menu's own loop and then the About box's.
        QTimer::singleShot(0, this, [&] {
            auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
            if (!menu)
                return;
            // Separators are recorded as "-" so the last two entries can be compared as text.
            for (QAction* action : menu->actions())
                menuTexts << (action->isSeparator() ? QStringLiteral("-") : action->text());
            // Queued before the menu click, so it fires once the About box has become the active
            // modal widget. Returning early on the main dialog skips a run that comes before the
            // box is up.
            QTimer::singleShot(0, this, [&] {
                QWidget* about = QApplication::activeModalWidget();
                if (!about || about == m_dlg.get())
                    return;
                aboutTitle = about->windowTitle();
                // The icon counts as shown if any label in the box carries a pixmap.
                for (QLabel* label : about->findChildren<QLabel*>())
                    iconShown |= !label->pixmap().isNull();
                // The first push button found is treated as the box's OK button; clicking it
                // closes the box.
                if (auto* ok = about->findChild<QPushButton*>()) {
                    okText = ok->text();
                    ok->click();
                }
            });
            // Clicks the centre of the menu's last action, which the check below expects to be the
            // About entry.
            QTest::mouseClick(menu, Qt::LeftButton, {}, menu->actionGeometry(menu->actions().last()).center());
        });
        // A mouse context-menu event at local point (5, 5), with its global position mapped from
        // the dialog.
        QContextMenuEvent event(QContextMenuEvent::Mouse, QPoint(5, 5), m_dlg->mapToGlobal(QPoint(5, 5)));
        QApplication::sendEvent(m_dlg.get(), &event);

        // Only the tail of the menu is fixed: a separator followed by the About entry with its &A
        // accelerator.
        QCOMPARE(menuTexts.mid(menuTexts.size() - 2), (QStringList{"-", QStringLiteral("关于 Velomar(&A)...")}));
        QCOMPARE(aboutTitle, QStringLiteral("关于 Velomar"));
        QCOMPARE(okText, QStringLiteral("确定"));
        QVERIFY(iconShown);
        // Closing the About box must leave the main dialog open with result 0.
        QVERIFY(m_dlg->isVisible());
        QCOMPARE(m_dlg->result(), 0);
    }
};

QTEST_MAIN(DialogTest)
#include "dialog_test.moc"
