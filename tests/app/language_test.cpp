// The windows in both languages: Chinese (the program's own texts) on a Chinese
// desktop, English on every other.
#include <QAbstractButton>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

#include "fake_prompter.h"
#include "velomardlg.h"

namespace {

// Every text a user can read in the window: captions, labels, buttons, group titles,
// the entries of choice lists and of the window menu.
QStringList ShownTexts(QWidget* window)
{
    // The window title comes first, then the texts of all descendant widgets in findChildren
    // order; chineseAfterEnglish compares whole lists, so this order matters there.
    QStringList texts{window->windowTitle()};
    for (QWidget* w : window->findChildren<QWidget*>()) {
        // The casts are tried in turn; QAbstractButton covers push buttons, check boxes and radio
        // buttons alike.
        if (auto* label = qobject_cast<QLabel*>(w))
            texts << label->text();
        else if (auto* button = qobject_cast<QAbstractButton*>(w))
            texts << button->text();
        else if (auto* box = qobject_cast<QGroupBox*>(w))
            texts << box->title();
        else if (auto* choice = qobject_cast<QComboBox*>(w))
            for (int i = 0; i < choice->count(); ++i)
                texts << choice->itemText(i);
    }
    // Widgets without text would add empty strings, which would break the exact list comparisons.
    texts.removeAll(QString());
    return texts;
}

// Looks for CJK symbols and punctuation, kana and the CJK ideographs (U+3000 to U+9FFF) or
// full-width forms (U+FF00 to U+FFEF); "开始切片" and the full-width comma "，" give true, "Start"
// gives false.
bool HasChinese(const QString& text)
{
    for (QChar c : text)
        if ((c.unicode() >= 0x3000 && c.unicode() <= 0x9FFF) || (c.unicode() >= 0xFF00 && c.unicode() <= 0xFFEF))
            return true;
    return false;
}

QString Media(const char* name)
{
    // VELOMAR_MEDIA_DIR must be a string literal, because it is joined with "/" at compile time.
    return QStringLiteral(VELOMAR_MEDIA_DIR "/") + QString::fromUtf8(name);
}

} // namespace

class LanguageTest : public QObject {
    Q_OBJECT

private:
    // Collects the messages and file requests the dialog would show, so no real box blocks the
    // test.
    FakePrompter m_prompter;
    std::unique_ptr<CVelomarDlg> m_dlg;

    // The main dialog, made after the language is set, with its area of more options open.
    void makeDialog(const QLocale& ui)
    {
        // The language is set before the dialog is made, so the dialog's texts load in that
        // language.
        fw::InitFramework(ui);
        // A fresh fake, so messages from an earlier test do not count.
        m_prompter = FakePrompter();
        fw::SetPrompter(&m_prompter);
        m_dlg = std::make_unique<CVelomarDlg>();
        m_dlg->SetDefaultSettings();
        QVERIFY(m_dlg->Create(CVelomarDlg::IDD));
        m_dlg->ShowMoreOptions(true);
        m_dlg->show();
    }

    // Callers pass only ids of buttons or line edits; a button gives its caption, and anything
    // else is read as a line edit.
    QString text(int id) const
    {
        QWidget* w = m_dlg->GetDlgItem(id);
        if (auto* button = qobject_cast<QAbstractButton*>(w))
            return button->text();
        return qobject_cast<QLineEdit*>(w)->text();
    }

private slots:
    // Runs after each test function: the dialog is destroyed before the prompter is unset.
    void cleanup()
    {
        m_dlg.reset();
        fw::SetPrompter(nullptr);
    }

    // Leaves the framework in its default language once all tests have run.
    void cleanupTestCase() { fw::InitFramework(); }

    // Only the first listed language decides: any Chinese variant, Simplified or Traditional,
    // gives Chinese, and anything else, including "C" and an empty list, gives English.
    void uiLocale_data()
    {
        QTest::addColumn<QStringList>("languages");
        QTest::addColumn<bool>("chinese");
        QTest::newRow("zh_CN") << QStringList{"zh_CN"} << true;
        QTest::newRow("zh-Hans-CN") << QStringList{"zh-Hans-CN", "zh-CN", "zh"} << true;
        QTest::newRow("zh_TW") << QStringList{"zh_TW"} << true;
        QTest::newRow("zh") << QStringList{"zh"} << true;
        QTest::newRow("en_US") << QStringList{"en_US"} << false;
        QTest::newRow("de_DE") << QStringList{"de_DE", "de"} << false;
        QTest::newRow("C") << QStringList{"C"} << false;
        QTest::newRow("none") << QStringList{} << false;
        QTest::newRow("first one counts") << QStringList{"en_GB", "zh_CN"} << false;
        QTest::newRow("Chinese first") << QStringList{"zh_CN", "en_US"} << true;
    }

    void uiLocale()
    {
        QFETCH(QStringList, languages);
        QFETCH(bool, chinese);
        // Only the language is compared, not the country, so zh_TW and zh both count as Chinese.
        QCOMPARE(fw::UiLocale(languages).language(), chinese ? QLocale::Chinese : QLocale::English);
    }

    // English: no Chinese text anywhere in the windows, the boxes or Qt's own buttons.
    void english()
    {
        makeDialog(QLocale(QLocale::English, QLocale::UnitedStates));
        QStringList texts = ShownTexts(m_dlg.get());
        // The about and progress windows are built from their own templates in the same language,
        // so their texts are checked too.
        for (int id : {IDD_ABOUTBOX, IDD_PROGRESS, IDD_PROGRESS_DETAIL}) {
            fw::Dialog other;
            QVERIFY(other.Create(id));
            texts << ShownTexts(&other);
        }
        // The system menu's entries are not widgets, so they are added here.
        for (QAction* action : m_dlg->GetSystemMenu()->actions())
            texts << action->text();
        for (const QString& t : texts)
            QVERIFY2(!HasChinese(t), qPrintable(t));
        QCOMPARE(text(IDC_START), QStringLiteral("Start"));
        QCOMPARE(text(IDC_CHOOSE_INPUT), QStringLiteral("Open"));
        QVERIFY(texts.contains(QStringLiteral("Server address")));
        QVERIFY(texts.contains(QStringLiteral("Share on this network")));
        QVERIFY(texts.contains(QStringLiteral("&About Velomar...")));
        // Qt's own standard button texts must stay English in this language.
        QCOMPARE(QCoreApplication::translate("QPlatformTheme", "OK"), QStringLiteral("OK"));

        // The framework's message, the chooser's filters and the Tips box.
        qobject_cast<QLineEdit*>(m_dlg->GetDlgItem(IDC_SERVER_PORT))->setText(QStringLiteral("70000"));
        m_prompter.answers = QStringList{QStringLiteral("/media/clip.mov")};
        qobject_cast<QPushButton*>(m_dlg->GetDlgItem(IDC_CHOOSE_INPUT))->click();
        QCOMPARE(m_prompter.messages.size(), 2);
        QCOMPARE(m_prompter.messages[0].text, QStringLiteral("Please enter an integer between 0 and 65535."));
        QCOMPARE(m_prompter.messages[1].text, QStringLiteral("Please choose a video file of a supported format."));
        QCOMPARE(m_prompter.messages[1].caption, QStringLiteral("Tips"));
        // The first of the six filters offered is the one for all files.
        QCOMPARE(m_prompter.requests[0].filters.value(0).description, QStringLiteral("All files (*.*)"));
        QCOMPARE(m_prompter.requests[0].filters.size(), 6);
    }

    // A classic job in English ends in the English box; the output is the classic one.
    void englishJob()
    {
        makeDialog(QLocale(QLocale::English, QLocale::UnitedStates));
        // With the area of more options closed, the job uses the classic output.
        m_dlg->ShowMoreOptions(false);
        QTemporaryDir tmp;
        QVERIFY(tmp.isValid());
        qobject_cast<QLineEdit*>(m_dlg->GetDlgItem(IDC_INPUT_PATH))->setText(Media("aac_only.mp4"));
        qobject_cast<QLineEdit*>(m_dlg->GetDlgItem(IDC_OUTPUT_PATH))->setText(tmp.filePath(QStringLiteral("out")));
        qobject_cast<QPushButton*>(m_dlg->GetDlgItem(IDC_START))->click();
        // Exactly one box is expected, the English end box with the caption OK.
        QCOMPARE(m_prompter.messages.size(), 1);
        QCOMPARE(m_prompter.messages[0].text, QStringLiteral("Done."));
        QCOMPARE(m_prompter.messages[0].caption, QStringLiteral("OK"));
        // The classic output writes video_list.m3u8 into the output folder.
        QVERIFY(QFileInfo::exists(tmp.filePath(QStringLiteral("out/video_list.m3u8"))));
    }

    // Chinese, also after English was set: the classic texts, exactly.
    void chineseAfterEnglish()
    {
        // English is set first, so this checks that a later switch to Chinese replaces every
        // English text.
        fw::InitFramework(QLocale(QLocale::English, QLocale::UnitedStates));
        makeDialog(QLocale(QLocale::Chinese, QLocale::China));
        m_dlg->ShowMoreOptions(false);
        const QStringList texts = ShownTexts(m_dlg.get());
        // Each classic text must appear exactly, as a whole caption.
        for (const char* classic : {"Velomar", "打开", "保存", "开始切片", "详细参数设置", "m3u8服务器IP",
                                    "m3u8服务器端口", "最大分片个数", "单个ts分片时长", "m3u8文件名"})
            QVERIFY2(texts.contains(QString::fromUtf8(classic)), classic);
        // The about entry is the last action in the system menu.
        QCOMPARE(m_dlg->GetSystemMenu()->actions().last()->text(), QStringLiteral("关于 Velomar(&A)..."));
        fw::Dialog progress;
        QVERIFY(progress.Create(IDD_PROGRESS));
        // Exact lists: the title first, then the label, with no other text.
        QCOMPARE(ShownTexts(&progress), (QStringList{QStringLiteral("切片中"), QStringLiteral("切片中....")}));
        fw::Dialog about;
        QVERIFY(about.Create(IDD_ABOUTBOX));
        QCOMPARE(ShownTexts(&about), (QStringList{QStringLiteral("关于 Velomar"), QStringLiteral("确定")}));
        // Qt's own buttons now follow the Chinese language too.
        QCOMPARE(QCoreApplication::translate("QPlatformTheme", "OK"), QStringLiteral("确定"));

        // 3 is below the segment duration's range of 5 to 14400, so a range message is expected;
        // value(0) yields an empty text if none came, so the comparison fails instead of crashing.
        qobject_cast<QLineEdit*>(m_dlg->GetDlgItem(IDC_SEGMENT_DURATION))->setText(QStringLiteral("3"));
        QCOMPARE(m_prompter.messages.value(0).text, QStringLiteral("请输入一个 5 至 14400 之间的整数。"));
    }
};

// QTEST_MAIN makes the application and runs the private slots in order; the moc include is needed
// because the Q_OBJECT class is declared in this .cpp file.
QTEST_MAIN(LanguageTest)
#include "language_test.moc"
