<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en_US" sourcelanguage="zh_CN">
<context>
    <name>CMoreOptions</name>
    <message>
        <source>更多选项</source>
        <translation>More options</translation>
    </message>
    <message>
        <source>经典输出</source>
        <translation>Classic output</translation>
    </message>
    <message>
        <source>用于网页和手机</source>
        <translation>For the web and phones</translation>
    </message>
    <message>
        <source>按左侧设置：完整网址，只保留最近的分片</source>
        <translation>As set on the left: full URLs, only the latest segments kept</translation>
    </message>
    <message>
        <source>标准模式，相对网址，保留全部分片</source>
        <translation>Standards mode, relative URLs, every segment kept</translation>
    </message>
    <message>
        <source>fMP4（分段 MP4）</source>
        <translation>fMP4 (fragmented MP4)</translation>
    </message>
    <message>
        <source>分片格式</source>
        <translation>Segment format</translation>
    </message>
    <message>
        <source>关闭</source>
        <translation>Off</translation>
    </message>
    <message>
        <source>自动（重新编码，较慢）</source>
        <translation>Auto (re-encodes, slow)</translation>
    </message>
    <message>
        <source>自适应码率</source>
        <translation>Adaptive ladder</translation>
    </message>
    <message>
        <source>加密分片（AES-128）</source>
        <translation>Encrypt segments (AES-128)</translation>
    </message>
    <message>
        <source>全部音轨和字幕</source>
        <translation>Every audio track and subtitles</translation>
    </message>
    <message>
        <source>在本网络共享</source>
        <translation>Share on this network</translation>
    </message>
    <message>
        <source>切片时和切片后在“m3u8服务器IP”和端口上提供网页和播放列表</source>
        <translation>Serves a page and the playlist at the server address and port, while cutting and afterwards</translation>
    </message>
    <message>
        <source>在浏览器中打开</source>
        <translation>Open in the browser</translation>
    </message>
    <message>
        <source>停止共享</source>
        <translation>Stop sharing</translation>
    </message>
    <message>
        <source>已停止共享。</source>
        <translation>Sharing stopped.</translation>
    </message>
</context>
<context>
    <name>CVelomarDlg</name>
    <message>
        <source>其他文件(*.*)|*.*|MP4(*.mp4)|*.mp4|TS(*.ts)|*.ts|AVI(*.avi)|*.avi|MKV(*.mkv)|*.mkv|WMV(*.wmv)|*.wmv||</source>
        <translation>All files (*.*)|*.*|MP4 (*.mp4)|*.mp4|TS (*.ts)|*.ts|AVI (*.avi)|*.avi|MKV (*.mkv)|*.mkv|WMV (*.wmv)|*.wmv||</translation>
    </message>
    <message>
        <source>请选择正确的视频格式</source>
        <translation>Please choose a video file of a supported format.</translation>
    </message>
    <message>
        <source>文件夹(*.*)||</source>
        <translation>Folder (*.*)||</translation>
    </message>
    <message>
        <source> 不支持的格式</source>
        <translation>Unsupported format.</translation>
    </message>
    <message>
        <source>切片失败：无法写入输出文件</source>
        <translation>Cutting failed: the output files could not be written.</translation>
    </message>
    <message>
        <source>切片失败：读取输入文件出错</source>
        <translation>Cutting failed: the input file could not be read.</translation>
    </message>
    <message>
        <source>  切片完成</source>
        <translation>Done.</translation>
    </message>
    <message>
        <source>更多选项(&amp;M) &lt;&lt;</source>
        <translation>&amp;More options &lt;&lt;</translation>
    </message>
    <message>
        <source>更多选项(&amp;M) &gt;&gt;</source>
        <translation>&amp;More options &gt;&gt;</translation>
    </message>
    <message>
        <source>无法共享：%1</source>
        <translation>Cannot share: %1</translation>
    </message>
    <message>
        <source>%1 帧/秒</source>
        <translation>%1 fps</translation>
    </message>
    <message>
        <source>%1 帧/秒，剩余 %2</source>
        <translation>%1 fps, %2 left</translation>
    </message>
    <message>
        <source>切片已停止，播放列表列出已切好的部分：
%1</source>
        <translation>Stopped. The playlist lists what was cut:
%1</translation>
    </message>
    <message>
        <source>切片完成。请用播放器打开：
%1</source>
        <translation>Done. Give a player this file:
%1</translation>
    </message>
    <message>
        <source>共享网址：
%1</source>
        <translation>Shared at:
%1</translation>
    </message>
</context>
<context>
    <name>Resources</name>
    <message>
        <source>打开</source>
        <translation>Open</translation>
    </message>
    <message>
        <source>保存</source>
        <translation>Save</translation>
    </message>
    <message>
        <source>开始切片</source>
        <translation>Start</translation>
    </message>
    <message>
        <source>更多选项(&amp;M) &gt;&gt;</source>
        <translation>&amp;More options &gt;&gt;</translation>
    </message>
    <message>
        <source>详细参数设置</source>
        <translation>Settings</translation>
    </message>
    <message>
        <source>m3u8服务器IP</source>
        <translation>Server address</translation>
    </message>
    <message>
        <source>m3u8服务器端口</source>
        <translation>Server port</translation>
    </message>
    <message>
        <source>最大分片个数</source>
        <translation>Segments kept</translation>
    </message>
    <message>
        <source>单个ts分片时长</source>
        <translation>Segment seconds</translation>
    </message>
    <message>
        <source>m3u8文件名</source>
        <translation>Playlist name</translation>
    </message>
    <message>
        <source>确定</source>
        <translation>OK</translation>
    </message>
    <message>
        <source>切片中....</source>
        <translation>Cutting....</translation>
    </message>
    <message>
        <source>停止</source>
        <translation>Stop</translation>
    </message>
    <message>
        <source>关于 Velomar</source>
        <translation>About Velomar</translation>
    </message>
    <message>
        <source>切片中</source>
        <translation>Cutting</translation>
    </message>
    <message>
        <source>关于 Velomar(&amp;A)...</source>
        <translation>&amp;About Velomar...</translation>
    </message>
</context>
<context>
    <name>fw</name>
    <message>
        <source>请输入一个正整数。</source>
        <translation>Please enter a positive integer.</translation>
    </message>
    <message>
        <source>请输入一个 %1 至 %2 之间的整数。</source>
        <translation>Please enter an integer between %1 and %2.</translation>
    </message>
    <message>
        <source>关闭(&amp;C)</source>
        <translation>&amp;Close</translation>
    </message>
</context>
</TS>
