@echo off
rem Runs every test of this Quiven test kit on this machine: where it runs, a line per test program, and a
rem closing line "N passed, M failed, K skipped". Writes test-results.xml (JUnit) beside this file and each
rem program's output and XML in results\. The exit code is 0 only when nothing failed.
rem Works from any folder the kit was unpacked to, as a standard user; no PowerShell, no settings.
rem Without delayed expansion, whatever the machine's default: a "!" in the kit's path stays a letter.
rem   run-tests.cmd [--ci] [--filter=PATTERN] [--seconds-per-program=N]   (README.txt says what each does)
setlocal DisableDelayedExpansion
"%~dp0KitRunner.exe" %*
exit /b %ERRORLEVEL%
