// Process-wide state of the C++ class, exported for callers that reach for
// it and for the tests.
#pragma once

#include <boost/thread/shared_mutex.hpp>

#include <string>

#include "vexotrade.h"

// "3.0.10": the version the C++ class announces.
extern std::string g_cxx_sdk_version;

// Serializes every order, query, cancel and account-status method of
// vexotrade::Trade, from the C call until its results are copied out of the
// calling thread's return buffer. Always taken exclusively; never held while
// an event method runs.
extern boost::shared_mutex g_cxx_mutex;

// The instance that receives events: the one constructed last, or null once
// it was destroyed. Read and written only under the dispatch lock of the
// class's unit.
extern vexotrade::Trade* g_strategy;
