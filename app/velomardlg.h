// The main dialog (settings, choosers, start of a job) and the About box.
#pragma once

#include <QIcon>
#include <QString>

#include <memory>

#include "framework.h"
#include "more_options.h"
#include "resource.h"

namespace velomar::serve {
class HttpServer;
}

class CVelomarDlg : public fw::Dialog {
    Q_OBJECT

public:
    enum { IDD = IDD_VELOMAR_DIALOG };

    explicit CVelomarDlg(QWidget* pParent = nullptr);
    ~CVelomarDlg() override;

    void SetDefaultSettings();
    QString GetLocalIPAddress();

    // Settings of the job, exchanged with the fields by UpdateData.
    QIcon m_hAppIcon;
    QString m_strServerAddress;
    QString m_strIndexName;
    QString m_strInputPath;
    QString m_strOutputPath;
    QString m_strOutputName; // URL directory name: the output's last component
    unsigned m_nServerPort;
    unsigned m_nMaxSegments;
    unsigned m_nSegmentDuration; // seconds

protected:
    void DoDataExchange(fw::DataExchange& dx) override;
    bool OnInitDialog() override;
    void OnSysCommand(unsigned nID) override;

    void OnChooseInput();
    void OnChooseOutput();
    void OnStartSlicing();
    void OnServerAddressChanged();
    void OnServerPortChanged();
    void OnMaxSegmentsChanged();
    void OnSegmentDurationChanged();
    void OnIndexNameChanged();

    // Beyond the classic dialog: the area of more options, a job that uses them, and
    // the sharing of its folder.
    void OnMoreOptions();
    void LayOutMoreOptions();
    void RunOptionsJob(const MoreOptions& options);
    bool StartSharing(const MoreOptions& options, QString& error);
    void OnStopSharing();

    CMoreOptions* m_pMoreOptions = nullptr;
    std::unique_ptr<velomar::serve::HttpServer> m_pServer;

public:
    CMoreOptions* MoreOptionsArea() const { return m_pMoreOptions; }
    // Opens or closes the area, as its button does.
    void ShowMoreOptions(bool show);
};

class CAboutDlg : public fw::Dialog {
public:
    enum { IDD = IDD_ABOUTBOX };

    CAboutDlg();

protected:
    void DoDataExchange(fw::DataExchange& dx) override;
    void OnClickedOK();
};
