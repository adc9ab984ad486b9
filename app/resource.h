// Resource numbers shared by the dialog tables and the code that addresses them.
#pragma once

#define IDD_ABOUTBOX 100
#define IDS_ABOUTBOX 101
#define IDD_VELOMAR_DIALOG 102
#define IDR_MAINFRAME 128
#define IDD_PROGRESS 129
#define IDD_PROGRESS_DETAIL 130

#define IDC_SERVER_ADDRESS 1002
#define IDC_INPUT_PATH 1003
#define IDC_CHOOSE_INPUT 1004
#define IDC_OUTPUT_PATH 1005
#define IDC_CHOOSE_OUTPUT 1006
#define IDC_START 1007
#define IDC_SERVER_PORT 1008
#define IDC_MAX_SEGMENTS 1009
#define IDC_SEGMENT_DURATION 1010
#define IDC_INDEX_NAME 1011
#define IDC_PROGRESS_BAR 1012
#define IDC_MORE_OPTIONS 1013
#define IDC_PROGRESS_DETAIL 1014
#define IDC_STOP 1015

#define IDC_STATIC (-1)

// Window-menu command of the About entry; the low four bits are the menu's own.
#define IDM_ABOUTBOX 0x0010
