// Calendar fields from millisecond timestamps in the process's own time zone, and the
// stopwatch over the tick counter.
#include "TVarnoDateTime.h"

#include <mutex>

#include <cstdio>
#include <ctime>

#include "TVarnoDebug.h"
#include "TVarnoRotPadroes.h"
#include "TVarnoThread.h"

std::atomic<int32_t> TimeZoneUTC_Sec{0};

namespace {
const uint32_t kHourInSecond = 3600;
const uint8_t kMonthDays[12] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
// 100-ns intervals from 1601-01-01 to 1970-01-01 (in seconds).
const int64_t kFileTimeEpochSec = 11644473600LL;
}  // namespace

TVarnoDateTime::TVarnoDateTime()
    : Seconds(0), Minutes(0), Hours(0), Days(0), Milliseconds(0), ApplyTimeZone(1), Year(0),
      Month(0), Day(0), WeekDay(0), Hour(0), Minute(0), Second(0), Millisecond(0)
{
}

int TVarnoDateTime::SetTimeZone_Sec(int NewTimeZoneUTC_Sec)
{
    static const char *fn = "TVarnoDateTime::SetTimeZone_Sec";
    VNLOG(VNLVL_TRACE_APP, fn, "<%s NewTimeZoneUTC_Sec=[%d] HOUR_INSECOND=[%d]>\n", fn,
          NewTimeZoneUTC_Sec, (int)kHourInSecond);
    int result = 0;
    if (NewTimeZoneUTC_Sec >= VNTIMEZONE_MIN_SEC && NewTimeZoneUTC_Sec <= VNTIMEZONE_MAX_SEC) {
        TimeZoneUTC_Sec.store(NewTimeZoneUTC_Sec, std::memory_order_relaxed);
        VNLOG(VNLVL_INFO, fn, "Seted TimeZone TimeZoneUTC_Sec=[%d]\n", NewTimeZoneUTC_Sec);
        result = 1;
    }
    VNTRACE_OUT_R(VNLVL_TRACE_APP, fn, result);
    return result;
}

int TVarnoDateTime::SetTimeZone_Hour(int NewTimeZoneUTC_Hour)
{
    static const char *fn = "TVarnoDateTime::SetTimeZone_Hour";
    VNLOG(VNLVL_TRACE_APP, fn, "<%s NewTimeZoneUTC_Hour=[%d]>\n", fn, NewTimeZoneUTC_Hour);
    int result = 0;
    if (NewTimeZoneUTC_Hour >= -12 && NewTimeZoneUTC_Hour <= 14)
        result = SetTimeZone_Sec(NewTimeZoneUTC_Hour * (int)kHourInSecond);
    VNTRACE_OUT_R(VNLVL_TRACE_APP, fn, result);
    return result;
}

int TVarnoDateTime::SetNow()
{
    return SetTimeStamp_MS(VNRP.GetTimeStamp_MS());
}

int TVarnoDateTime::SetTimeStamp_MS(uint64_t ms)
{
    Seconds = Minutes = Hours = Days = Milliseconds = 0;
    Seconds = (uint32_t)(ms / 1000u);
    Milliseconds = (uint32_t)(ms - (uint64_t)Seconds * 1000u);
    if (ms / 1000u > 0xFFFFFFFFu)
        Milliseconds = (uint32_t)(ms % 1000u);
    if (ApplyTimeZone)
        Seconds += (uint32_t)TimeZoneUTC_Sec.load(std::memory_order_relaxed);
    Minutes = Seconds / 60;
    Hours = Minutes / 60;
    Days = Hours / 24;
    return SetDateTime(this, this);
}

// mktime reloads the C library's time-zone state on each call, and gmtime_r reads it: one
// caller at a time keeps that state from being rewritten under another thread.
static std::mutex &TimeZoneStateMutex()
{
    static std::mutex m;
    return m;
}

int TVarnoDateTime::MachineUTCOffset_Hour()
{
    time_t now = time(nullptr);
    struct tm tmv;
    long offset = 0;
    {
        std::lock_guard<std::mutex> lock(TimeZoneStateMutex());
        tzset();
        if (localtime_r(&now, &tmv))
            offset = tmv.tm_gmtoff;
    }
    long hours = offset / (long)kHourInSecond;
    if (hours < -12)
        hours = -12;
    if (hours > 14)
        hours = 14;
    return (int)hours;
}

int TVarnoDateTime::SetFileTime(uint64_t fileTime)
{
    if (fileTime > 0x7FFFFFFFFFFFFFFFull)
        return 0;
    time_t secs = (time_t)((int64_t)(fileTime / 10000000u) - kFileTimeEpochSec);
    struct tm tmv;
    {
        std::lock_guard<std::mutex> lock(TimeZoneStateMutex());
        if (!gmtime_r(&secs, &tmv))
            return 0;
    }
    return SetFields(tmv.tm_year + 1900, tmv.tm_mon + 1, tmv.tm_mday, tmv.tm_hour, tmv.tm_min,
                     tmv.tm_sec);
}

int TVarnoDateTime::SetFields(int year, int month, int day, int hour, int minute, int second,
                              int millisecond)
{
    (void)millisecond;
    struct tm tmv = {};
    tmv.tm_year = year - 1900;
    tmv.tm_mon = month - 1;
    tmv.tm_mday = day;
    tmv.tm_hour = hour;
    tmv.tm_min = minute;
    tmv.tm_sec = second;
    tmv.tm_isdst = -1;
    time_t t;
    {
        std::lock_guard<std::mutex> lock(TimeZoneStateMutex());
        t = mktime(&tmv);
    }
    if (t < 0)
        return 0;
    return SetTimeStamp_MS((uint64_t)t * 1000u);
}

int TVarnoDateTime::SetDateTime(TVarnoDateTime *dest, const TVarnoDateTime *src)
{
    static const char *fn = "TVarnoDateTime::SetDateTime";
    if (!src || !dest) {
        VNLOG(VNLVL_ERROR, fn, "Parametro invalido, VarnoTimeStamp=[%p]\n", (const void *)src);
        return 0;
    }
    if (dest != src) {
        dest->Seconds = src->Seconds;
        dest->Minutes = src->Minutes;
        dest->Hours = src->Hours;
        dest->Days = src->Days;
        dest->Milliseconds = src->Milliseconds;
    }
    uint32_t D = dest->Days;
    uint32_t c = D / 146097;
    uint32_t r = D % 146097;
    // insert the 29 February that 2100, 2200 and 2300 lack
    if (r >= 47541)
        r++;
    if (r >= 84066)
        r++;
    if (r >= 120591)
        r++;
    uint32_t q = r / 1461;
    r = r % 1461;
    // 29 February of the first, second and fourth year of each block of four
    if (r >= 59)
        r++;
    if (r >= 425)
        r++;
    if (r >= 1157)
        r++;
    uint32_t y = r / 366;
    uint32_t d = r % 366;
    dest->Year = (uint16_t)(1970 + 400 * c + 4 * q + y);
    uint32_t m = 0;
    while (m < 11 && d >= kMonthDays[m]) {
        d -= kMonthDays[m];
        m++;
    }
    dest->Month = (uint16_t)(m + 1);
    dest->Day = (uint8_t)(d + 1);
    dest->WeekDay = (uint8_t)((dest->Seconds / 86400 + 4) % 7);
    dest->Second = (uint8_t)(dest->Seconds % 60);
    dest->Minute = (uint8_t)(dest->Minutes % 60);
    dest->Hour = (uint8_t)(dest->Hours % 24);
    dest->Millisecond = (uint16_t)dest->Milliseconds;
    return 1;
}

const char *TVarnoDateTime::ToText(int date, int time, int milliseconds) const
{
    static thread_local char text[48];
    int o = 0;
    text[0] = 0;
    if (date)
        o += snprintf(text + o, sizeof text - o, "%04d-%02d-%02d", (int)Year, (int)Month, (int)Day);
    if (time)
        o += snprintf(text + o, sizeof text - o, "%s%02d:%02d:%02d", date ? " " : "", (int)Hour,
                      (int)Minute, (int)Second);
    if (milliseconds)
        snprintf(text + o, sizeof text - o, ".%d", (int)Millisecond);
    return text;
}

uint64_t TVarnoDateTime::DiffSeconds(const TVarnoDateTime *a, const TVarnoDateTime *b)
{
    if (!a || !b)
        return 0;
    return a->Seconds >= b->Seconds ? (uint64_t)(a->Seconds - b->Seconds)
                                    : (uint64_t)(b->Seconds - a->Seconds);
}

uint64_t TVarnoDateTime::DiffHours(const TVarnoDateTime *a, const TVarnoDateTime *b)
{
    return DiffSeconds(a, b) / 3600u;
}

// ---------------------------------------------------------------------------------------
// TVarnoTimeout

void TVarnoTimeout::Start()
{
    StartTick = TVarnoRotPlatform::GetTickCount();
}

uint64_t TVarnoTimeout::Elapsed() const
{
    return TVarnoRotPlatform::GetTickCount() - StartTick;
}

int TVarnoTimeout::Expired(uint64_t limitMs) const
{
    return Elapsed() >= limitMs ? 1 : 0;
}

int TVarnoTimeout::ExpiredSecMs(int iSeg, int iMsSeg) const
{
    uint64_t limit = (uint64_t)(uint32_t)iSeg * 1000u + (uint64_t)(uint32_t)iMsSeg;
    return Expired(limit);
}
