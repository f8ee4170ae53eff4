#pragma once

#include <toka/core/mutex.h>
#include <toka/core/thread.h>

#include <string>

TokaThread* stand_in_thread_by_name(const std::string& name);
uint32_t stand_in_thread_flags(TokaThread* t);
TokaMutexType stand_in_mutex_type(TokaMutex* m);
TokaThreadPriority stand_in_thread_priority(TokaThread* t);
uint32_t stand_in_thread_stack(TokaThread* t);
