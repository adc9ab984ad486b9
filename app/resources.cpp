// The program's resources as data: dialog layouts in dialog units, strings and the
// application icon. Control order is tab order.
#include "framework.h"
#include "resource.h"

namespace {

using fw::ControlKind;
using fw::ControlTemplate;
constexpr unsigned TAB = fw::TabStop;
constexpr unsigned GRP = fw::Group;

const ControlTemplate kMainControls[] = {
    {ControlKind::Edit, IDC_SERVER_ADDRESS, "", 121, 91, 70, 14, TAB},
    {ControlKind::Edit, IDC_SERVER_PORT, "", 121, 111, 70, 14, TAB},
    {ControlKind::Edit, IDC_MAX_SEGMENTS, "", 121, 131, 70, 14, TAB},
    {ControlKind::Edit, IDC_SEGMENT_DURATION, "", 121, 152, 70, 14, TAB},
    {ControlKind::Edit, IDC_INDEX_NAME, "", 121, 173, 70, 14, TAB},
    {ControlKind::Edit, IDC_INPUT_PATH, "", 32, 21, 71, 14, TAB},
    {ControlKind::Edit, IDC_OUTPUT_PATH, "", 32, 43, 70, 14, TAB},
    {ControlKind::PushButton, IDC_CHOOSE_INPUT, "打开", 114, 21, 30, 14, TAB},
    {ControlKind::PushButton, IDC_CHOOSE_OUTPUT, "保存", 114, 43, 30, 14, TAB},
    {ControlKind::PushButton, IDC_START, "开始切片", 158, 21, 44, 36, TAB},
    {ControlKind::GroupBox, IDC_STATIC, "", 7, 7, 208, 64, 0},
    {ControlKind::GroupBox, IDC_STATIC, "详细参数设置", 7, 75, 208, 118, 0},
    {ControlKind::LabelRight, IDC_STATIC, "m3u8服务器IP", 26, 95, 53, 8, GRP},
    {ControlKind::LabelRight, IDC_STATIC, "m3u8服务器端口", 26, 115, 53, 8, GRP},
    {ControlKind::LabelRight, IDC_STATIC, "最大分片个数", 26, 135, 53, 8, GRP},
    {ControlKind::LabelRight, IDC_STATIC, "单个ts分片时长", 26, 156, 53, 8, GRP},
    {ControlKind::LabelRight, IDC_STATIC, "m3u8文件名", 26, 177, 53, 8, GRP},
};

const ControlTemplate kAboutControls[] = {
    {ControlKind::Icon, IDC_STATIC, "", 14, 14, 21, 20, 0, IDR_MAINFRAME},
    {ControlKind::DefPushButton, fw::IDOK, "确定", 113, 41, 50, 14, TAB | GRP},
};

// The bar is not part of the classic window; it shows how much of the input is done.
const ControlTemplate kProgressControls[] = {
    {ControlKind::Label, IDC_STATIC, "切片中....", 45, 23, 41, 11, GRP},
    {ControlKind::ProgressBar, IDC_PROGRESS_BAR, "", 10, 40, 105, 9, 0},
};

template <size_t N>
constexpr int count(const ControlTemplate (&)[N])
{
    return int(N);
}

const fw::DialogTemplate kDialogs[] = {
    {IDD_VELOMAR_DIALOG, "Velomar", 222, 200, "MS Shell Dlg", 9, kMainControls, count(kMainControls)},
    {IDD_ABOUTBOX, "关于 Velomar", 170, 62, "MS Shell Dlg", 9, kAboutControls, count(kAboutControls)},
    {IDD_PROGRESS, "切片中", 125, 60, "MS Shell Dlg", 8, kProgressControls, count(kProgressControls)},
};

const fw::StringResource kStrings[] = {
    {IDS_ABOUTBOX, "关于 Velomar(&A)..."},
};

// PNGs drawn at build time (make_icons.cpp) and compiled in under :/icons.
const int kIconSizes[] = {16, 24, 32, 48, 256};
const fw::IconResource kIcons[] = {
    {IDR_MAINFRAME, ":/icons/velomar-%1.png", kIconSizes, int(std::size(kIconSizes))},
};

} // namespace

namespace fw {

const DialogTemplate* FindDialogTemplate(int id)
{
    for (const DialogTemplate& t : kDialogs)
        if (t.id == id)
            return &t;
    return nullptr;
}

const StringResource* FindStringResource(int id)
{
    for (const StringResource& s : kStrings)
        if (s.id == id)
            return &s;
    return nullptr;
}

const IconResource* FindIconResource(int id)
{
    for (const IconResource& i : kIcons)
        if (i.id == id)
            return &i;
    return nullptr;
}

} // namespace fw
