#pragma once
// The platform log: one line on standard error with time and process id.

void NSLog(const char* format, ...) __attribute__((format(printf, 1, 2)));
