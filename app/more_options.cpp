/*
 * Builds the group box that offers web output, segment format, ladder, encryption, all tracks and
 * sharing, and later shows the shared page's address and QR code. Options reads the controls into
 * a MoreOptions value and drops any choice whose control the current rules disable; UpdateStates
 * applies the same rules to the enabled states. The owning dialog calls SetJobRunning around a
 * job, and ShowSharing or ShowSharingStopped as its server starts or ends. Both of those emit
 * LayoutChanged so the owner can resize for the sharing panel. ShowSharingStopped keeps
 * m_strPageUrl, so once a page has been shown the choices stay locked.
 */
#include "more_options.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QDesktopServices>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QPushButton>
#include <QRadioButton>
#include <QUrl>
#include <QVBoxLayout>

#include "qr_image.h"

namespace {

// A line under a choice that says what it means, in a smaller, muted text.
QLabel* Hint(const QString& text, QWidget* parent)
{
    // Owned by parent. Plain text, so a translated hint containing markup characters shows exactly
    // as written.
    auto* label = new QLabel(text, parent);
    label->setWordWrap(true);
    label->setTextFormat(Qt::PlainText);
    label->setForegroundRole(QPalette::PlaceholderText);
    QFont font = label->font();
    // Scaled from the inherited font rather than set outright, so it follows the platform font;
    // for example, 10 pt becomes 9 pt.
    font.setPointSizeF(font.pointSizeF() * 0.9);
    label->setFont(font);
    // Under the choice's text, past its round button.
    label->setContentsMargins(20, 0, 0, 2);
    return label;
}

} // namespace

CMoreOptions::CMoreOptions(QWidget* parent) : QGroupBox(tr("更多选项"), parent)
{
    auto* layout = new QVBoxLayout(this);
    layout->setSpacing(3);

    m_pClassic = new QRadioButton(tr("经典输出"), this);
    // These object names are what the screenshot code looks up with findChild, so renaming one
    // breaks that lookup.
    m_pClassic->setObjectName(QStringLiteral("classicOutput"));
    m_pWeb = new QRadioButton(tr("用于网页和手机"), this);
    m_pWeb->setObjectName(QStringLiteral("webOutput"));
    // The group makes the two radio buttons exclusive. It is a child of this box, so it lives as
    // long as the buttons do.
    auto* purpose = new QButtonGroup(this);
    purpose->addButton(m_pClassic);
    purpose->addButton(m_pWeb);
    // Classic is the default, so Options gives a MoreOptions whose classic() is true unless
    // sharing is ticked.
    m_pClassic->setChecked(true);
    layout->addWidget(m_pClassic);
    layout->addWidget(Hint(tr("按左侧设置：完整网址，只保留最近的分片"), this));
    layout->addWidget(m_pWeb);
    layout->addWidget(Hint(tr("标准模式，相对网址，保留全部分片"), this));

    auto* form = new QFormLayout;
    form->setContentsMargins(20, 2, 0, 2);
    m_pSegmentFormat = new QComboBox(this);
    m_pSegmentFormat->setObjectName(QStringLiteral("segmentFormat"));
    // Index 0 is MPEG-TS and index 1 is fMP4. Options and UpdateStates test for index 1, so the
    // order of these items matters.
    m_pSegmentFormat->addItem(QStringLiteral("MPEG-TS"));
    m_pSegmentFormat->addItem(tr("fMP4（分段 MP4）"));
    form->addRow(tr("分片格式"), m_pSegmentFormat);
    m_pLadder = new QComboBox(this);
    m_pLadder->setObjectName(QStringLiteral("ladder"));
    // Here too, index 1 means the automatic ladder.
    m_pLadder->addItem(tr("关闭"));
    m_pLadder->addItem(tr("自动（重新编码，较慢）"));
    form->addRow(tr("自适应码率"), m_pLadder);
    layout->addLayout(form);
    m_pEncrypt = new QCheckBox(tr("加密分片（AES-128）"), this);
    m_pEncrypt->setObjectName(QStringLiteral("encrypt"));
    m_pEncrypt->setContentsMargins(20, 0, 0, 0);
    m_pAllTracks = new QCheckBox(tr("全部音轨和字幕"), this);
    m_pAllTracks->setObjectName(QStringLiteral("allTracks"));
    // Each check box sits in its own row indented by 20 pixels, which lines it up with the hints
    // under the radio buttons.
    for (QCheckBox* box : {m_pEncrypt, m_pAllTracks}) {
        auto* row = new QHBoxLayout;
        row->setContentsMargins(20, 0, 0, 0);
        row->addWidget(box);
        layout->addLayout(row);
    }

    layout->addSpacing(4);
    m_pShare = new QCheckBox(tr("在本网络共享"), this);
    m_pShare->setObjectName(QStringLiteral("share"));
    layout->addWidget(m_pShare);
    layout->addWidget(Hint(tr("切片时和切片后在“m3u8服务器IP”和端口上提供网页和播放列表"), this));

    // Shown while the folder is served.
    m_pSharing = new QWidget(this);
    auto* sharing = new QHBoxLayout(m_pSharing);
    sharing->setContentsMargins(0, 4, 0, 0);
    m_pQrCode = new QLabel(m_pSharing);
    m_pQrCode->setObjectName(QStringLiteral("shareQrCode"));
    sharing->addWidget(m_pQrCode, 0, Qt::AlignTop);
    auto* side = new QVBoxLayout;
    // Read-only, to be selected and copied whole however long.
    m_pAddress = new QLineEdit(m_pSharing);
    m_pAddress->setObjectName(QStringLiteral("shareAddress"));
    m_pAddress->setReadOnly(true);
    side->addWidget(m_pAddress);
    m_pOpenPage = new QPushButton(tr("在浏览器中打开"), m_pSharing);
    m_pOpenPage->setObjectName(QStringLiteral("openPage"));
    // Not auto-default, so pressing Enter in the dialog does not press these buttons.
    m_pOpenPage->setAutoDefault(false);
    side->addWidget(m_pOpenPage);
    m_pStopSharing = new QPushButton(tr("停止共享"), m_pSharing);
    m_pStopSharing->setObjectName(QStringLiteral("stopSharing"));
    m_pStopSharing->setAutoDefault(false);
    side->addWidget(m_pStopSharing);
    side->addStretch();
    sharing->addLayout(side, 1);
    layout->addWidget(m_pSharing);
    // Hidden until ShowSharing, so before any sharing the area's size only has to hold the
    // choices.
    m_pSharing->hide();
    layout->addStretch();

    connect(m_pWeb, &QRadioButton::toggled, this, &CMoreOptions::UpdateStates);
    // The ladder combo also drives the enabled states: choosing the ladder disables encryption and
    // all tracks.
    connect(m_pLadder, &QComboBox::currentIndexChanged, this, &CMoreOptions::UpdateStates);
    connect(m_pOpenPage, &QPushButton::clicked, this, &CMoreOptions::OnOpenPage);
    connect(m_pStopSharing, &QPushButton::clicked, this, &CMoreOptions::StopSharingRequested);
    // Sets the first enabled states. With Classic checked, only the two purpose buttons and
    // sharing are enabled.
    UpdateStates();
}

MoreOptions CMoreOptions::Options() const
{
    MoreOptions o;
    o.web = m_pWeb->isChecked();
    // What a choice that does not apply shows is not asked for.
    o.fmp4 = o.web && m_pSegmentFormat->currentIndex() == 1;
    o.ladder = o.web && m_pLadder->currentIndex() == 1;
    // Mirrors UpdateStates: a ticked box that the ladder or classic output disables still reads
    // false. For example, web plus ladder plus Encrypt ticked gives encrypt false.
    o.encrypt = o.web && !o.ladder && m_pEncrypt->isChecked();
    o.allTracks = o.web && !o.ladder && m_pAllTracks->isChecked();
    o.share = m_pShare->isChecked();
    return o;
}

void CMoreOptions::UpdateStates()
{
    // The choices are open only while no job runs and no page has been shown. Since
    // ShowSharingStopped leaves m_strPageUrl set, they stay disabled after sharing ends.
    const bool choosing = !m_bJobRunning && m_strPageUrl.isEmpty();
    const bool web = m_pWeb->isChecked();
    // The ladder's job encrypts nothing and keeps one audio track.
    const bool ladder = m_pLadder->currentIndex() == 1;
    m_pClassic->setEnabled(choosing);
    m_pWeb->setEnabled(choosing);
    m_pSegmentFormat->setEnabled(choosing && web);
    m_pLadder->setEnabled(choosing && web);
    m_pEncrypt->setEnabled(choosing && web && !ladder);
    m_pAllTracks->setEnabled(choosing && web && !ladder);
    m_pShare->setEnabled(choosing);
}

void CMoreOptions::SetJobRunning(bool running)
{
    m_bJobRunning = running;
    UpdateStates();
}

void CMoreOptions::ShowSharing(const QString& pageUrl)
{
    m_strPageUrl = pageUrl;
    m_pAddress->setText(pageUrl);
    // Cursor to the start, so a long address shows its scheme and host rather than its tail.
    m_pAddress->setCursorPosition(0);
    // Three pixels per module. A text that cannot be encoded yields a null image, which leaves the
    // label without a picture.
    m_pQrCode->setPixmap(QPixmap::fromImage(QrCodeImage(pageUrl, 3)));
    m_pQrCode->show();
    m_pOpenPage->setEnabled(true);
    m_pStopSharing->setEnabled(true);
    m_pSharing->show();
    UpdateStates();
    // The owner lays the dialog out again, since the sharing panel now takes height.
    emit LayoutChanged();
}

void CMoreOptions::ShowSharingStopped()
{
    // The panel stays visible, now with a note instead of the URL. m_strPageUrl still holds the
    // old address for SharedPage.
    m_pAddress->setText(tr("已停止共享。"));
    m_pQrCode->clear();
    m_pQrCode->hide();
    m_pOpenPage->setEnabled(false);
    m_pStopSharing->setEnabled(false);
    emit LayoutChanged();
}

QList<QWidget*> CMoreOptions::SharingControls() const
{
    // The owner's progress window lets these three through while it blocks all other input.
    return {m_pAddress, m_pOpenPage, m_pStopSharing};
}

void CMoreOptions::OnOpenPage()
{
    // Empty before any ShowSharing, so the button opens nothing then.
    if (!m_strPageUrl.isEmpty())
        QDesktopServices::openUrl(QUrl(m_strPageUrl));
}
