#pragma once
// Calendar fields of a millisecond timestamp in the process's own time zone, and the
// stopwatch on the tick counter behind every time limit.
#include <atomic>
#include "TVarnoDefs.h"

// Process-wide offset from UTC in seconds (0 until the start-up sets it).
extern std::atomic<int32_t> TimeZoneUTC_Sec;

#define VNTIMEZONE_MIN_SEC (-43200)
#define VNTIMEZONE_MAX_SEC 50400

class TVarnoDateTime {
public:
    // Counters the calendar fields are computed from.
    uint32_t Seconds;       // seconds since 1970-01-01 00:00:00 UTC, plus the offset when applied
    uint32_t Minutes;       // Seconds / 60
    uint32_t Hours;         // Minutes / 60
    uint32_t Days;          // Hours / 24
    uint32_t Milliseconds;  // 0-999
    int ApplyTimeZone;      // 1 after construction: TimeZoneUTC_Sec is added when a timestamp is set
    // Calendar fields, valid after any successful set operation.
    uint16_t Year;
    uint16_t Month;     // 1-12
    uint8_t Day;        // 1-31
    uint8_t WeekDay;    // 0 Sunday ... 6 Saturday
    uint8_t Hour;
    uint8_t Minute;
    uint8_t Second;
    uint16_t Millisecond;

    TVarnoDateTime();

    // Set the process-wide offset; 1 when within -12 h .. +14 h, else 0 and nothing changes.
    static int SetTimeZone_Sec(int NewTimeZoneUTC_Sec);
    static int SetTimeZone_Hour(int NewTimeZoneUTC_Hour);
    // The machine's own offset from UTC now (its time-zone setting), in whole hours (an
    // offset with minutes is cut toward zero), within -12 .. 14.
    static int MachineUTCOffset_Hour();

    int SetNow();
    int SetTimeStamp_MS(uint64_t ms);
    // A system file time: 100-ns units since 1601-01-01 UTC.
    int SetFileTime(uint64_t fileTime);
    // Calendar fields taken as local time of the operating system (mktime).
    int SetFields(int year, int month, int day, int hour, int minute, int second,
                  int millisecond = 0);
    static int SetDateTime(TVarnoDateTime *dest, const TVarnoDateTime *src);

    // "YYYY-MM-DD hh:mm:ss.m" of the chosen parts; the text belongs to the calling thread and
    // is overwritten by its next call.
    const char *ToText(int date, int time, int milliseconds) const;

    static uint64_t DiffSeconds(const TVarnoDateTime *a, const TVarnoDateTime *b);
    static uint64_t DiffHours(const TVarnoDateTime *a, const TVarnoDateTime *b);
};

// Stopwatch over the millisecond tick counter.
class TVarnoTimeout {
public:
    uint64_t StartTick;

    TVarnoTimeout() : StartTick(0) {}
    void Start();
    void SetStart(uint64_t tick) { StartTick = tick; }
    uint64_t Elapsed() const;
    int Expired(uint64_t limitMs) const;
    // Expired(iSeg * 1000 + iMsSeg), both taken as unsigned 32-bit numbers.
    int ExpiredSecMs(int iSeg, int iMsSeg) const;
};
