#ifndef TW_PLATFORM_WEBAPP_TESTING_FIRST_CONTENT_H_
#define TW_PLATFORM_WEBAPP_TESTING_FIRST_CONTENT_H_

namespace platform::webapp::testing {

// True in the window once the first screen of an ordinary start shows its content: the page has
// loaded and the dashboard is there. The start-up benchmark waits for it, and the window host's
// test waits for the same, so that a change of the first screen fails the test rather than
// leaving the benchmark waiting for an element that no longer comes.
inline constexpr char kFirstContentScript[] =
    "document.readyState === 'complete' && !!document.querySelector('#dashboard')";

}  // namespace platform::webapp::testing

#endif  // TW_PLATFORM_WEBAPP_TESTING_FIRST_CONTENT_H_
