// The area of the main dialog that offers the command line's other modes by what
// they are for, and shows where a shared job can be watched. Closed by default: the
// classic dialog does without it.
#pragma once

#include <QGroupBox>
#include <QString>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;
class QWidget;

// What the area asks for; the defaults change nothing in the classic job.
struct MoreOptions {
    bool web = false;       // standards mode, relative URLs, every segment kept
    bool fmp4 = false;      // fragmented MP4 segments (web only)
    bool ladder = false;    // transcode into an automatic ladder (web only)
    bool encrypt = false;   // AES-128 (web only, not with the ladder)
    bool allTracks = false; // every audio track a rendition of its own, subtitles too (web only, not with the ladder)
    bool share = false;     // serve the output folder while cutting and afterwards

    bool classic() const { return !web && !share; }
};

class CMoreOptions : public QGroupBox {
    Q_OBJECT

public:
    explicit CMoreOptions(QWidget* parent);

    MoreOptions Options() const;
    // While a job runs the choices cannot change; the sharing buttons still work.
    void SetJobRunning(bool running);
    // The folder is served: the page's address, as text and as a QR code, and the
    // buttons that open it and end the sharing.
    void ShowSharing(const QString& pageUrl);
    void ShowSharingStopped();
    QString SharedPage() const { return m_strPageUrl; }
    // Take input while a job's progress window blocks the rest.
    QList<QWidget*> SharingControls() const;

signals:
    void StopSharingRequested();
    // The area's size may have changed (sharing shown or hidden).
    void LayoutChanged();

private:
    void UpdateStates();
    void OnOpenPage();

    QRadioButton* m_pClassic;
    QRadioButton* m_pWeb;
    QComboBox* m_pSegmentFormat;
    QComboBox* m_pLadder;
    QCheckBox* m_pEncrypt;
    QCheckBox* m_pAllTracks;
    QCheckBox* m_pShare;
    QWidget* m_pSharing;
    QLabel* m_pQrCode;
    QLineEdit* m_pAddress;
    QPushButton* m_pOpenPage;
    QPushButton* m_pStopSharing;
    QString m_strPageUrl;
    bool m_bJobRunning = false;
};
