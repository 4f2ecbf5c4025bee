/*
 * Feeds each message to one colour-capable standard-error sink. Every formatter is stored twice: a
 * clone goes into the sink and the pointer itself is remembered by the base class.
 */
#include "TRVBasicModuleFramework/TRVConsoleLogger.h"

#include "Platform/CoreFoundation/Immortal.h"

std::shared_ptr<TRVConsoleLogger> TRVConsoleLogger::sharedInstance() {
    // Never destroyed, so loggers can still write to it while the process exits.
    static const Immortal<std::shared_ptr<TRVConsoleLogger>> instance(std::make_shared<TRVConsoleLogger>());
    return *instance;
}

TRVConsoleLogger::TRVConsoleLogger()
    : sink_(std::make_shared<spdlog::sinks::ansicolor_stderr_sink_mt>(spdlog::color_mode::never)) {
    setLogFormatter(std::make_shared<TRVLogFormatter>());
}

void TRVConsoleLogger::logMessage(const TRVLogMessage& message) {
    sink_->log(message.spdlogMessage());
}

void TRVConsoleLogger::flush() {
    sink_->flush();
}

void TRVConsoleLogger::setLogFormatter(std::shared_ptr<TRVLogFormatter> formatter) {
    // The sink gets its own clone. A null formatter puts a default one in the sink, while the base
    // class still stores null.
    sink_->set_formatter(formatter ? formatter->clone() : std::make_unique<TRVLogFormatter>());
    TRVAbstractLogger::setLogFormatter(std::move(formatter));
}

void TRVConsoleLogger::setColorsEnabled(bool enabled) {
    colorsEnabled_ = enabled;
    // Colours only where they can be shown: escape codes in a redirected log are noise.
    sink_->set_color_mode(enabled ? spdlog::color_mode::automatic : spdlog::color_mode::never);
}
