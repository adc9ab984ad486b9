// The main dialog (settings, choosers, start of a job) and the About box.
#pragma once

#include <QIcon>
#include <QString>

#include "framework.h"
#include "resource.h"

class CVelomarDlg : public fw::Dialog {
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
    QString m_strOutputName; // URL directory name: the chosen output's last component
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
};

class CAboutDlg : public fw::Dialog {
public:
    enum { IDD = IDD_ABOUTBOX };

    CAboutDlg();

protected:
    void DoDataExchange(fw::DataExchange& dx) override;
    void OnClickedOK();
};
