#include "shared/delivery.h"

#include <gtest/gtest.h>
