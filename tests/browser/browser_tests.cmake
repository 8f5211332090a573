# The web console in a real browser (Debian's chromium, chromedriver and
# python3-selenium from scripts/setup). Debian's own python3 sees the
# selenium package; a python3 earlier on PATH may not. Not in the sanitizer
# builds: the browser tests the page, which they do not change.
if(NOT QEL_SANITIZE AND NOT QEL_TSAN)
  add_test(NAME ConsoleBrowser
    COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/tests/browser/console_test.py
            --bin ${CMAKE_BINARY_DIR} --artifacts ${CMAKE_BINARY_DIR}/browser-artifacts/console)
  set_tests_properties(ConsoleBrowser PROPERTIES TIMEOUT 240)
endif()
# The account pages: sign-in with the account key, a machine's folders, a
# session started and woken from the page.
if(NOT QEL_SANITIZE AND NOT QEL_TSAN)
  add_test(NAME ConsoleAccountBrowser
    COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/tests/browser/account_test.py
            --bin ${CMAKE_BINARY_DIR} --artifacts ${CMAKE_BINARY_DIR}/browser-artifacts/account)
  set_tests_properties(ConsoleAccountBrowser PROPERTIES TIMEOUT 240)
endif()
