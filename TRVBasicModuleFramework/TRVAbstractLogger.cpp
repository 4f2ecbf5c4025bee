/*
 * Keeps a logger's formatter behind a mutex, so one thread may replace it while another reads it.
 */
#include "TRVBasicModuleFramework/TRVAbstractLogger.h"

void TRVAbstractLogger::setLogFormatter(std::shared_ptr<TRVLogFormatter> formatter) {
    std::lock_guard<std::mutex> lock(formatterMutex_);
    formatter_ = std::move(formatter);
}

std::shared_ptr<TRVLogFormatter> TRVAbstractLogger::logFormatter() const {
    std::lock_guard<std::mutex> lock(formatterMutex_);
    return formatter_;
}
