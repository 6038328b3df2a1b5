/*
 * Checks that a member name climbing out with "../" is reported.
 */
#include <gtest/gtest.h>

#include "reader/ArchiveReader.h"

TEST(Reader, NameProblems) { EXPECT_FALSE(desk::ArchiveReader::NameProblem("../x", 4).empty()); }
