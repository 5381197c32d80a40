// For the unit tests only, never for the program: what a test must do to the
// stream layer that its public operations cannot.
#pragma once

// Frees every stream record without closing anything, as at the start of the
// process, so a test does not depend on the streams earlier tests left open.
// Their handles are the fake platform's, which the test resets as well.
void reset_stream_set();
