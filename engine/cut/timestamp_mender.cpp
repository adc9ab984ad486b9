#include "timestamp_mender.h"

#include <algorithm>

extern "C" {
#include <libavutil/mathematics.h>
}

TimestampMender::TimestampMender(bool has_video, bool has_audio, const AVRational time_base[2], const int64_t wrap[2])
    : has_video_(has_video)
{
    const bool present[2] = {has_video, has_audio};
    for (int i = 0; i < 2; ++i) {
        Stream& s = streams_[i];
        s.present = present[i];
        if (time_base[i].num > 0 && time_base[i].den > 0)
            s.time_base = time_base[i];
        s.wrap = wrap[i] > 0 ? wrap[i] : 0;
        s.second = std::max<int64_t>(av_rescale_q(1, AVRational{1, 1}, s.time_base), 1);
    }
}

void TimestampMender::new_connection()
{
    awaiting_start_ = true;
    break_pending_ = false;
    for (Stream& s : streams_) {
        // The new publisher's clock has nothing to do with the last one's.
        s.unwrap = 0;
        s.in_seen = false;
    }
}

int64_t TimestampMender::latest_end_us() const
{
    int64_t latest = 0;
    for (const Stream& s : streams_)
        if (s.present && s.seen)
            latest = std::max(latest, av_rescale_q(s.end, s.time_base, AV_TIME_BASE_Q));
    return latest;
}

// `ts` on the stream's unwrapped clock: a step of about one period is a wrap, not a jump.
int64_t TimestampMender::unwrapped(Stream& s, int64_t ts)
{
    int64_t v = ts + s.unwrap;
    if (s.wrap > 0 && s.in_seen) {
        if (v < s.last_in - s.wrap / 2) {
            s.unwrap += s.wrap;
            v += s.wrap;
            ++wraps_;
        } else if (v > s.last_in + s.wrap / 2) {
            // A late packet from before a wrap already taken.
            s.unwrap -= s.wrap;
            v -= s.wrap;
        }
    }
    s.last_in = v;
    s.in_seen = true;
    return v;
}

TimestampMender::Verdict TimestampMender::mend(int slot, Stamp& st)
{
    Verdict verdict;
    if (slot < 0 || slot > 1 || !streams_[slot].present) {
        ++dropped_;
        return verdict;
    }
    Stream& s = streams_[slot];
    // A packet without any timestamp cannot be placed.
    if (st.dts == AV_NOPTS_VALUE && st.pts == AV_NOPTS_VALUE) {
        ++dropped_;
        return verdict;
    }
    if (st.dts == AV_NOPTS_VALUE)
        st.dts = st.pts;
    if (st.pts == AV_NOPTS_VALUE)
        st.pts = st.dts;
    const int64_t in = unwrapped(s, st.dts);
    // PTS runs a little ahead of DTS and may have wrapped where DTS has not yet.
    int64_t in_pts = st.pts + s.unwrap;
    if (s.wrap > 0) {
        if (in_pts < in - s.wrap / 2)
            in_pts += s.wrap;
        else if (in_pts > in + s.wrap / 2)
            in_pts -= s.wrap;
    }

    if (awaiting_start_) {
        // Before the first key frame nothing decodes; without video any packet starts.
        if (has_video_ && !(slot == 0 && st.key)) {
            ++dropped_;
            return verdict;
        }
        run_start_us_ = first_ ? 0 : latest_end_us();
        run_shift_us_ = run_start_us_ - av_rescale_q(in, s.time_base, AV_TIME_BASE_Q);
        run_opened_by_ = -1;
        for (Stream& each : streams_) {
            each.joining = each.present;
            each.settling = each.present;
        }
        awaiting_start_ = false;
        break_pending_ = false;
        verdict.discontinuity = !first_;
    }

    const bool settling = s.settling;
    if (s.joining) {
        s.shift = av_rescale_q(run_shift_us_, AV_TIME_BASE_Q, s.time_base);
        s.joining = false;
    }
    int64_t dts = in + s.shift;
    if (settling) {
        // What the publisher sent from before the run's start overlaps what is out.
        const int64_t start = av_rescale_q(run_start_us_, AV_TIME_BASE_Q, s.time_base);
        if (dts + s.frame / 2 < start) {
            ++dropped_;
            return verdict;
        }
        s.settling = false;
    } else if (s.seen && (dts < s.end - s.second || dts > s.end + s.second)) {
        // A reset, a jump back or a gap. Another stream that broke a moment ago may have
        // opened a run this one fits: taking its shift keeps the two together.
        const int64_t along = in + av_rescale_q(run_shift_us_, AV_TIME_BASE_Q, s.time_base);
        if (run_opened_by_ >= 0 && run_opened_by_ != slot && !run_adopted_[slot] && along >= s.end - s.second &&
            along <= s.end + s.second) {
            s.shift = along - in;
            run_adopted_[slot] = true;
        } else {
            s.shift = s.end - in;
            run_shift_us_ = av_rescale_q(s.shift, s.time_base, AV_TIME_BASE_Q);
            run_opened_by_ = slot;
            run_adopted_[0] = slot == 0;
            run_adopted_[1] = slot == 1;
            ++breaks_;
            if (has_video_)
                break_pending_ = true;
            else
                verdict.discontinuity = true;
        }
        dts = in + s.shift;
    }
    if (break_pending_ && slot == 0 && st.key) {
        break_pending_ = false;
        verdict.discontinuity = true;
    }

    if (s.seen && dts <= s.last_dts)
        dts = s.last_dts + 1;
    int64_t pts = in_pts + s.shift;
    if (pts < dts)
        pts = dts;
    if (st.duration > 0)
        s.frame = st.duration;
    else if (s.seen && dts > s.last_dts && dts - s.last_dts < s.second)
        s.frame = dts - s.last_dts;
    st.dts = dts;
    st.pts = pts;
    s.seen = true;
    s.last_dts = dts;
    s.end = dts + (st.duration > 0 ? st.duration : s.frame);
    first_ = false;
    verdict.keep = true;
    return verdict;
}
