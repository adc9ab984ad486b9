// The program's resources as data: dialog layouts in dialog units, strings and the
// application icon. Control order is tab order. Texts are Chinese; the framework
// shows them translated in its resource context.
#include <QtGlobal>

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
    {ControlKind::PushButton, IDC_CHOOSE_INPUT, QT_TRANSLATE_NOOP("Resources", "打开"), 114, 21, 30, 14, TAB},
    {ControlKind::PushButton, IDC_CHOOSE_OUTPUT, QT_TRANSLATE_NOOP("Resources", "保存"), 114, 43, 30, 14, TAB},
    {ControlKind::PushButton, IDC_START, QT_TRANSLATE_NOOP("Resources", "开始切片"), 158, 21, 44, 36, TAB},
    // Beyond the classic window: opens the area of the other modes at the right. Not a
    // tab stop, so the classic tab order stays; Alt+M reaches it.
    {ControlKind::PushButton, IDC_MORE_OPTIONS, QT_TRANSLATE_NOOP("Resources", "更多选项(&M) >>"), 114, 58, 88, 10, 0},
    {ControlKind::GroupBox, IDC_STATIC, "", 7, 7, 208, 64, 0},
    {ControlKind::GroupBox, IDC_STATIC, QT_TRANSLATE_NOOP("Resources", "详细参数设置"), 7, 75, 208, 118, 0},
    {ControlKind::LabelRight, IDC_STATIC, QT_TRANSLATE_NOOP("Resources", "m3u8服务器IP"), 26, 95, 53, 8, GRP},
    {ControlKind::LabelRight, IDC_STATIC, QT_TRANSLATE_NOOP("Resources", "m3u8服务器端口"), 26, 115, 53, 8, GRP},
    {ControlKind::LabelRight, IDC_STATIC, QT_TRANSLATE_NOOP("Resources", "最大分片个数"), 26, 135, 53, 8, GRP},
    {ControlKind::LabelRight, IDC_STATIC, QT_TRANSLATE_NOOP("Resources", "单个ts分片时长"), 26, 156, 53, 8, GRP},
    {ControlKind::LabelRight, IDC_STATIC, QT_TRANSLATE_NOOP("Resources", "m3u8文件名"), 26, 177, 53, 8, GRP},
};

const ControlTemplate kAboutControls[] = {
    {ControlKind::Icon, IDC_STATIC, "", 14, 14, 21, 20, 0, IDR_MAINFRAME},
    {ControlKind::DefPushButton, fw::IDOK, QT_TRANSLATE_NOOP("Resources", "确定"), 113, 41, 50, 14, TAB | GRP},
};

// The bar is not part of the classic window; it shows how much of the input is done.
const ControlTemplate kProgressControls[] = {
    {ControlKind::Label, IDC_STATIC, QT_TRANSLATE_NOOP("Resources", "切片中...."), 45, 23, 41, 11, GRP},
    {ControlKind::ProgressBar, IDC_PROGRESS_BAR, "", 10, 40, 105, 9, 0},
};

// The progress window of a job with more options: how far, for a ladder also the speed
// and the time left, and a button that ends the job as the end of the input would.
const ControlTemplate kProgressDetailControls[] = {
    {ControlKind::Label, IDC_STATIC, QT_TRANSLATE_NOOP("Resources", "切片中...."), 10, 8, 41, 10, GRP},
    {ControlKind::ProgressBar, IDC_PROGRESS_BAR, "", 10, 21, 140, 9, 0},
    {ControlKind::Label, IDC_PROGRESS_DETAIL, "", 10, 35, 140, 10, 0},
    {ControlKind::PushButton, IDC_STOP, QT_TRANSLATE_NOOP("Resources", "停止"), 55, 51, 50, 14, TAB},
};

template <size_t N>
constexpr int count(const ControlTemplate (&)[N])
{
    return int(N);
}

const fw::DialogTemplate kDialogs[] = {
    {IDD_VELOMAR_DIALOG, "Velomar", 222, 200, "MS Shell Dlg", 9, kMainControls, count(kMainControls)},
    {IDD_ABOUTBOX, QT_TRANSLATE_NOOP("Resources", "关于 Velomar"), 170, 62, "MS Shell Dlg", 9, kAboutControls, count(kAboutControls)},
    {IDD_PROGRESS, QT_TRANSLATE_NOOP("Resources", "切片中"), 125, 60, "MS Shell Dlg", 8, kProgressControls, count(kProgressControls)},
    {IDD_PROGRESS_DETAIL, QT_TRANSLATE_NOOP("Resources", "切片中"), 160, 72, "MS Shell Dlg", 8, kProgressDetailControls,
     count(kProgressDetailControls)},
};

const fw::StringResource kStrings[] = {
    {IDS_ABOUTBOX, QT_TRANSLATE_NOOP("Resources", "关于 Velomar(&A)...")},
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
