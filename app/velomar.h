// The application: runs the main dialog once; the program ends when it closes.
#pragma once

#include "framework.h"

class CVelomarApp : public fw::Application {
public:
    CVelomarApp();
    bool InitInstance() override;
};

extern CVelomarApp theApp;
