/*
 * Checks the logging layer by its results: records held by a LogCapture, text a layout renders
 * from a hand-made event, and the appenders left on the root logger. The default logger name, the
 * log4cplus root and the spdlog registry are shared by the whole process. Tests that set the
 * root's level therefore save it first and set it back, and appenders or loggers added for a test
 * are taken off again at its end.
 */
#include "skolt/logCapture.hpp"
#include "skolt/logger.hpp"
#include "skolt/queuedConsoleAppender.hpp"

#include <log4cplus/consoleappender.h>
#include <log4cplus/layout.h>
#include <log4cplus/nullappender.h>
#include <log4cplus/spi/loggingevent.h>

#include <gtest/gtest.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

#include <regex>
#include <sstream>
#include <thread>

namespace vorn_logger_test {
namespace {

using namespace vorn::common;

TEST(Logger, DefaultNameIsSetPerProcessAndSeenByEveryThread) {
  SetDefaultLoggerName("zarn");
  EXPECT_EQ(GetLogger().getName(), "zarn");
  // A fresh thread has set no name of its own, so it reads "zarn" only if the name belongs to the
  // process; one kept per thread would pass the check above and fail here.
  std::string seen;
  std::thread([&] { seen = GetLogger().getName(); }).join();
  EXPECT_EQ(seen, "zarn");
  SetDefaultLoggerName("vorn");
  EXPECT_EQ(GetLogger().getName(), "vorn");
}

TEST(Logger, MacrosFormatAndKeepTheSourceLocation) {
  LogCapture capture;
  VORN_LOG_ERROR("Thread {} has failed to start with: {}", "m4_output", "no CPU");
  // Must stay directly below the macro call: the record is expected to carry the line of the call,
  // which is this line less one.
  const int line = __LINE__ - 1;
  VORN_LOG_TRACE("trace {}", 1);
  const auto records = capture.Records();
  ASSERT_EQ(records.size(), 2u) << capture.Dump();
  EXPECT_EQ(records[0].level, kErrorLevel);
  EXPECT_EQ(records[0].message, "Thread m4_output has failed to start with: no CPU");
  EXPECT_NE(records[0].file.find("logger_test.cpp"), std::string::npos);
  EXPECT_EQ(records[0].line, line);
  EXPECT_EQ(records[1].level, kTraceLevel);
  EXPECT_TRUE(capture.Contains(kTraceLevel, "trace 1"));
  // The text "trace" was logged, but at TRACE, so the count at ERROR stays 0 only if level and
  // text must both match.
  EXPECT_EQ(capture.Count(kErrorLevel, "trace"), 0u);
}

TEST(Logger, DisabledLevelDoesNotFormat) {
  // Without a capture the root level is INFO (or what VORN_LOG_LEVEL says): TRACE arguments must not
  // be evaluated through fmt when the level is off.
  auto logger = GetLogger();
  const auto previous = log4cplus::Logger::getRoot().getLogLevel();
  log4cplus::Logger::getRoot().setLogLevel(log4cplus::INFO_LOG_LEVEL);
  int formatted = 0;
  // The lambda counts its own evaluation. A macro that built its arguments before testing the
  // level would leave 1 here, though nothing was logged.
  VORN_LOG_TRACE("{}", [&] { ++formatted; return 0; }());
  log4cplus::Logger::getRoot().setLogLevel(previous);
  EXPECT_EQ(formatted, 0);
}

TEST(Logger, LayoutsGiveThePlatformLineFormats) {
  log4cplus::spi::InternalLoggingEvent event("vorn", log4cplus::WARN_LOG_LEVEL, "hello", "file.cpp", 42, "Fn");
  {
    log4cplus::PatternLayout layout{std::string(kShortLayout)};
    std::ostringstream out;
    layout.formatAndAppend(out, event);
    // The whole output must match, so the blank before the line end belongs to the short layout
    // and dropping it there fails this test.
    EXPECT_TRUE(std::regex_match(out.str(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d{4}, WARN, vorn/.*, hello \n)")))
        << out.str();
  }
  {
    log4cplus::PatternLayout layout{std::string(kFullLayout)};
    std::ostringstream out;
    layout.formatAndAppend(out, event);
    EXPECT_TRUE(std::regex_match(out.str(), std::regex(R"(Cref=file.cpp:42, Date=\S+, HostName=\S+, LogType=WARN, SourceID=.*, LogID=vorn.Fn-42, Message=hello \n)")))
        << out.str();
  }
}

TEST(Logger, ProgramLoggingGivesOneLayoutAndCarriesSpdlogIntoLog4cplus) {
  // What the programs' basic configuration leaves: a console appender with log4cplus's simple layout
  // ("DEBUG - text") and the root at DEBUG.
  auto root = log4cplus::Logger::getRoot();
  log4cplus::SharedAppenderPtr basic(new log4cplus::NullAppender());
  basic->setName(LOG4CPLUS_TEXT("basic"));
  basic->setLayout(std::make_unique<log4cplus::SimpleLayout>());
  root.addAppender(basic);
  // and log4cplus's console appender, which must give way to the queued one.
  log4cplus::SharedAppenderPtr console(new log4cplus::ConsoleAppender(false, true));
  console->setName(LOG4CPLUS_TEXT("basic-console"));
  root.addAppender(console);
  const auto previousLevel = root.getLogLevel();
  root.setLogLevel(log4cplus::DEBUG_LOG_LEVEL);
  auto shmif = std::make_shared<spdlog::logger>("skolt_test_shmif", std::make_shared<spdlog::sinks::null_sink_mt>());
  shmif->set_level(spdlog::level::debug);  // as the registry sets its logger
  spdlog::register_logger(shmif);

  // Runs only after both appenders, the DEBUG level and the spdlog logger are in place, since the
  // checks below are about what the call does to a setup it finds.
  UseProgramLogging();

  EXPECT_EQ(root.getLogLevel(), kInfoLevel);
  // Looked up by the old appender's name, which the queued one must have taken over.
  const auto queued = root.getAppender(LOG4CPLUS_TEXT("basic-console"));
  ASSERT_TRUE(queued);
  const auto* queuedConsole = dynamic_cast<QueuedConsoleAppender*>(queued.get());
  ASSERT_NE(queuedConsole, nullptr) << "the console appender was not queued";
  // The first argument of ConsoleAppender above is false, which means standard output, so the
  // replacement must write to kOut.
  EXPECT_EQ(queuedConsole->Stream(), OutputQueue::Stream::kOut);
  root.removeAppender(queued);
  log4cplus::spi::InternalLoggingEvent event("zarn", log4cplus::WARN_LOG_LEVEL, "hello", "file.cpp", 42, "Fn");
  std::ostringstream out;
  // The appender began with SimpleLayout, which would render "WARN - hello"; the match below needs
  // the layout to have been replaced on the same appender.
  basic->getLayout()->formatAndAppend(out, event);
  EXPECT_TRUE(std::regex_match(out.str(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d{4}, WARN, zarn, hello\n)")))
      << out.str();

  {
    LogCapture capture;
    shmif->warn("Removed {} message queues", 6);
    spdlog::error("PFS: time {}", "refused");
    shmif->debug("debug {}", 1);
    const auto records = capture.Records();
    ASSERT_EQ(records.size(), 3u) << capture.Dump();
    EXPECT_EQ(records[0].logger, "skolt_test_shmif");
    EXPECT_EQ(records[0].level, kWarnLevel);
    EXPECT_EQ(records[0].message, "Removed 6 message queues");
    // This record came through spdlog's default logger, whose own name is empty, so it is expected
    // under the process's default name.
    EXPECT_EQ(records[1].logger, GetDefaultLoggerName());
    EXPECT_EQ(records[1].level, kErrorLevel);
    EXPECT_EQ(records[1].message, "PFS: time refused");
    EXPECT_EQ(records[2].level, kDebugLevel);  // spdlog's level passed it, log4cplus's (the capture's) too
  }
  // spdlog's registry refuses a second logger of the same name, so without this a repeated run in
  // one process would throw at register_logger.
  spdlog::drop("skolt_test_shmif");
  root.removeAppender(basic);
  root.setLogLevel(previousLevel);
}

TEST(Logger, ParsesLevelNames) {
  struct Case { const char* text; int level; };
  // The names come in upper, lower and mixed case, so the parser has to ignore case.
  const Case cases[] = {{"TRACE", kTraceLevel}, {"debug", kDebugLevel}, {"Info", kInfoLevel},
                        {"WARN", kWarnLevel},   {"ERROR", kErrorLevel}, {"off", log4cplus::OFF_LOG_LEVEL}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseLogLevel(c.text), c.level);
  }
  EXPECT_THROW(ParseLogLevel("LOUD"), std::invalid_argument);
}

TEST(Logger, ConfigureLoggingNamesAMissingFile) {
  try {
    ConfigureLogging("/nonexistent/log.properties");
    // Reached only when nothing was thrown; without it a call that accepts the missing file would
    // pass.
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "log properties file '/nonexistent/log.properties' not found");
  }
}

TEST(LogCapture, SeesRecordsFromOtherThreadsAndWaitsBounded) {
  LogCapture capture;
  std::thread t([] { VORN_LOG_WARN("from worker {}", 7); });
  // Waits before the join, so the record may still be on its way; the 5 s only bound a failing
  // run.
  EXPECT_TRUE(capture.WaitFor(kWarnLevel, "from worker 7", std::chrono::seconds(5))) << capture.Dump();
  t.join();
  EXPECT_FALSE(capture.WaitFor(kWarnLevel, "never logged", std::chrono::milliseconds(1)));
}

}  // namespace
}  // namespace vorn_logger_test
