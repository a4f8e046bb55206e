// The results the layers' steps give as int, which their callers test at
// once. The names of the steps' functions stay what they always were; their
// results get names here.
#pragma once

// The step did what it was asked.
inline constexpr int step_done = 0;
// It failed; its message was told.
inline constexpr int step_failed = -1;
// echo_test: the device rejected the echo commands, and offers no test.
inline constexpr int echo_not_offered = 1;
// open_and_check_image: there is no image file, or it cannot be opened.
inline constexpr int image_absent = -2;
