#include "velomar.h"

#include "velomardlg.h"

CVelomarApp theApp;

CVelomarApp::CVelomarApp() = default;

bool CVelomarApp::InitInstance()
{
    fw::Application::InitInstance();
    SetRegistryKey(QStringLiteral("应用程序向导生成的本地应用程序"));

    CVelomarDlg dlg;
    m_pMainWnd = &dlg;
    dlg.SetDefaultSettings();
    dlg.DoModal(); // every way of closing the dialog ends the program
    m_pMainWnd = nullptr;

    // No loop of our own follows: returning false ends the program.
    return false;
}
