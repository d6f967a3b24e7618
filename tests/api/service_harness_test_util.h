// Kept for test files not yet moved to the shared helpers: the test service
// now lives in support/http_service.h (and the whole fixture in
// support/http_test.h).
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "api/routes/register.h"
#include "api/service.h"
#include "support/http_service.h"
#include "support/process.h"
#include "test_routes.h"
