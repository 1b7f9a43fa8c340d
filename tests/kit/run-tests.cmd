@echo off
rem Runs every test of this Quiven test kit on this machine: where it runs, a line per test program, and a
rem closing line "N passed, M failed, K skipped". Writes test-results.xml (JUnit) beside this file and each
rem program's output and XML in results\. The exit code is 0 only when nothing failed.
rem Works from any folder the kit was unpacked to, as a standard user; no PowerShell, no settings.
setlocal
"%~dp0KitRunner.exe"
exit /b %ERRORLEVEL%
