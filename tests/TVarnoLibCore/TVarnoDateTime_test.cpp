#include "TVarnoDateTime.h"

#include <gtest/gtest.h>

#include <string>

#include "TVarnoRotPlatform.h"
#include "TVarnoThread.h"

namespace {

// Keeps the process-wide offset as it was.
class TVarnoDateTimeTest : public ::testing::Test {
protected:
    void SetUp() override { saved_ = TimeZoneUTC_Sec.load(); }
    void TearDown() override { TimeZoneUTC_Sec.store(saved_); }
    int32_t saved_ = 0;
};

struct CalendarCase {
    uint64_t ms;
    int year, month, day, weekday, hour, minute, second, millisecond;
};

class TVarnoDateTimeCalendar : public ::testing::TestWithParam<CalendarCase> {};

}  // namespace

TEST_P(TVarnoDateTimeCalendar, Fields)
{
    const CalendarCase &c = GetParam();
    TVarnoDateTime d;
    d.ApplyTimeZone = 0;
    EXPECT_EQ(1, d.SetTimeStamp_MS(c.ms));
    EXPECT_EQ(c.year, d.Year);
    EXPECT_EQ(c.month, d.Month);
    EXPECT_EQ(c.day, d.Day);
    EXPECT_EQ(c.weekday, d.WeekDay);
    EXPECT_EQ(c.hour, d.Hour);
    EXPECT_EQ(c.minute, d.Minute);
    EXPECT_EQ(c.second, d.Second);
    EXPECT_EQ(c.millisecond, d.Millisecond);
}

INSTANTIATE_TEST_SUITE_P(
    Table, TVarnoDateTimeCalendar,
    ::testing::Values(CalendarCase{0, 1970, 1, 1, 4, 0, 0, 0, 0},
                      CalendarCase{59ull * 86400000, 1970, 3, 1, 0, 0, 0, 0, 0},
                      CalendarCase{789ull * 86400000, 1972, 2, 29, 2, 0, 0, 0, 0},
                      CalendarCase{951782400000ull, 2000, 2, 29, 2, 0, 0, 0, 0},
                      CalendarCase{951868800000ull, 2000, 3, 1, 3, 0, 0, 0, 0},
                      CalendarCase{4107542400000ull, 2100, 3, 1, 1, 0, 0, 0, 0},
                      CalendarCase{4107456000000ull, 2100, 2, 28, 0, 0, 0, 0, 0},
                      CalendarCase{1735732800123ull, 2025, 1, 1, 3, 12, 0, 0, 123},
                      CalendarCase{1704067199999ull, 2023, 12, 31, 0, 23, 59, 59, 999},
                      CalendarCase{4102444799000ull, 2099, 12, 31, 4, 23, 59, 59, 0}));

// The calendar agrees with the C library's UTC conversion across the whole range.
TEST(TVarnoDateTimeCalendarSweep, MatchesGmtime)
{
    TVarnoDateTime d;
    d.ApplyTimeZone = 0;
    for (uint64_t day = 0; day < 49710; day += 7) {
        uint64_t secs = day * 86400 + 3723;
        d.SetTimeStamp_MS(secs * 1000);
        time_t t = (time_t)secs;
        struct tm g;
        gmtime_r(&t, &g);
        ASSERT_EQ(g.tm_year + 1900, d.Year) << day;
        ASSERT_EQ(g.tm_mon + 1, d.Month) << day;
        ASSERT_EQ(g.tm_mday, d.Day) << day;
        ASSERT_EQ(g.tm_wday, d.WeekDay) << day;
        ASSERT_EQ(1, d.Hour);
        ASSERT_EQ(2, d.Minute);
        ASSERT_EQ(3, d.Second);
    }
}

TEST_F(TVarnoDateTimeTest, TimeZoneLimits)
{
    struct {
        int hours;
        int result;
        int32_t offset;
    } hourCases[] = {{14, 1, 50400}, {15, 0, 50400}, {-12, 1, -43200}, {-13, 0, -43200}, {-3, 1, -10800}};
    for (auto &c : hourCases) {
        EXPECT_EQ(c.result, TVarnoDateTime::SetTimeZone_Hour(c.hours)) << c.hours;
        EXPECT_EQ(c.offset, TimeZoneUTC_Sec.load()) << c.hours;
    }
    EXPECT_EQ(0, TVarnoDateTime::SetTimeZone_Sec(-43201));
    EXPECT_EQ(0, TVarnoDateTime::SetTimeZone_Sec(50401));
    EXPECT_EQ(-10800, TimeZoneUTC_Sec.load());
    EXPECT_EQ(1, TVarnoDateTime::SetTimeZone_Sec(1800));
    EXPECT_EQ(1800, TimeZoneUTC_Sec.load());
}

TEST_F(TVarnoDateTimeTest, OffsetIsApplied)
{
    TVarnoDateTime::SetTimeZone_Sec(-10800);
    TVarnoDateTime d;
    EXPECT_EQ(1, d.ApplyTimeZone);
    d.SetTimeStamp_MS(86400000);
    EXPECT_STREQ("1970-01-01 21:00:00", d.ToText(1, 1, 0));
    EXPECT_EQ(4, d.WeekDay);
    d.ApplyTimeZone = 0;
    d.SetTimeStamp_MS(86400000);
    EXPECT_STREQ("1970-01-02 00:00:00", d.ToText(1, 1, 0));
}

TEST(TVarnoDateTimeText, Parts)
{
    TVarnoDateTime d;
    d.ApplyTimeZone = 0;
    d.SetTimeStamp_MS(1500);
    EXPECT_STREQ("1970-01-01 00:00:01.500", d.ToText(1, 1, 1));
    EXPECT_STREQ("1970-01-01", d.ToText(1, 0, 0));
    EXPECT_STREQ("00:00:01", d.ToText(0, 1, 0));
    EXPECT_STREQ("00:00:01.500", d.ToText(0, 1, 1));
    EXPECT_STREQ("", d.ToText(0, 0, 0));
}

TEST(TVarnoDateTimeDiff, EitherOrder)
{
    TVarnoDateTime a, b;
    a.ApplyTimeZone = b.ApplyTimeZone = 0;
    a.SetTimeStamp_MS(1000000000000ull);
    b.SetTimeStamp_MS(1000000000000ull + 7199000ull);
    EXPECT_EQ(7199u, TVarnoDateTime::DiffSeconds(&a, &b));
    EXPECT_EQ(7199u, TVarnoDateTime::DiffSeconds(&b, &a));
    EXPECT_EQ(1u, TVarnoDateTime::DiffHours(&a, &b));
    EXPECT_EQ(1u, TVarnoDateTime::DiffHours(&b, &a));
}

TEST(TVarnoDateTimeSet, SetDateTimeCopiesAndRejectsNull)
{
    TVarnoDateTime a, b;
    a.ApplyTimeZone = 0;
    a.SetTimeStamp_MS(951782400000ull);
    EXPECT_EQ(1, TVarnoDateTime::SetDateTime(&b, &a));
    EXPECT_EQ(2000, b.Year);
    EXPECT_EQ(29, b.Day);
    EXPECT_EQ(a.Seconds, b.Seconds);
    EXPECT_EQ(0, TVarnoDateTime::SetDateTime(&b, nullptr));
}

TEST_F(TVarnoDateTimeTest, SetFieldsAndFileTimeUseLocalTime)
{
    TimeZoneUTC_Sec.store(0);
    TVarnoDateTime d;
    ASSERT_EQ(1, d.SetFields(2024, 5, 17, 10, 20, 30));
    struct tm tmv = {};
    tmv.tm_year = 124;
    tmv.tm_mon = 4;
    tmv.tm_mday = 17;
    tmv.tm_hour = 10;
    tmv.tm_min = 20;
    tmv.tm_sec = 30;
    tmv.tm_isdst = -1;
    EXPECT_EQ((uint32_t)mktime(&tmv), d.Seconds);
    // the file time of 2024-05-17 10:20:30 UTC gives the same fields
    TVarnoDateTime f;
    uint64_t ft = (1715941230ull + 11644473600ull) * 10000000ull;
    ASSERT_EQ(1, f.SetFileTime(ft));
    EXPECT_EQ(d.Seconds, f.Seconds);
    EXPECT_EQ(0, f.SetFileTime(0xFFFFFFFFFFFFFFFFull));
}

TEST(TVarnoDateTimeNow, IsCurrent)
{
    TVarnoDateTime d;
    d.ApplyTimeZone = 0;
    time_t before = time(nullptr);
    EXPECT_EQ(1, d.SetNow());
    time_t after = time(nullptr);
    EXPECT_GE(d.Seconds, (uint32_t)before);
    EXPECT_LE(d.Seconds, (uint32_t)after);
}

TEST(TVarnoTimeout, Stopwatch)
{
    TVarnoTimeout t;
    EXPECT_EQ(0u, t.StartTick);
    t.Start();
    EXPECT_EQ(1, t.Expired(0));
    EXPECT_EQ(0, t.ExpiredSecMs(1, 500));
    uint64_t now = TVarnoRotPlatform::GetTickCount();
    t.SetStart(now - 1000);
    EXPECT_EQ(0, t.ExpiredSecMs(1, 500));
    EXPECT_GE(t.Elapsed(), 1000u);
    t.SetStart(now - 1500);
    EXPECT_EQ(1, t.ExpiredSecMs(1, 500));
    EXPECT_EQ(1, t.Expired(1500));
    // negative parts are taken as unsigned: a limit that does not run out
    EXPECT_EQ(0, t.ExpiredSecMs(-1, -1));
    t.Start();
    TVarnoRotPlatform::Sleep(30);
    EXPECT_EQ(1, t.Expired(25));
}
