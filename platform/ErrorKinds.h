#pragma once
// What the errors that Windows gives mean to an update, each question asked in one place: which clear by
// themselves, which say that a file cannot be replaced, that a name is taken, or that no file is there. The
// engine decides with them, the Win32 platform sorts its failures with them, and the tests' fake answers by them.

#include "platform/Platform.h"

namespace quiven {

// Whether an error is a lock held by another program, which clears when it lets go. Access denied is not one: on a
// file being read it means no right to read it, which no wait changes.
constexpr bool IsLocked(WinError error) {
  return error == win_error::SharingViolation || error == win_error::LockViolation;
}

// Whether an error on a file on a share is the network's moment (a server that does not answer, a connection
// dropped), not a verdict on the file: it may clear by itself too.
constexpr bool IsTransientNetworkError(WinError error) {
  switch (error) {
    case win_error::RemoteNotListed:
    case win_error::BadNetPath:
    case win_error::NetworkBusy:
    case win_error::DeviceNotThere:
    case win_error::BadNetResponse:
    case win_error::UnexpectedNetError:
    case win_error::NetNameDeleted:
    case win_error::SemaphoreTimeout:
    case win_error::NoNetwork:
    case win_error::NetworkUnreachable:
    case win_error::HostUnreachable:
    case win_error::ConnectionAborted:
      return true;
    default:
      return false;
  }
}

// Whether an error says that the file can never take a copy's place, whatever a wait changes: a folder stands
// there, or the file is read-only or its permissions deny deleting it (CanReplace's answers).
constexpr bool MeansCannotBeReplaced(WinError error) {
  return error == win_error::Directory || error == win_error::AccessDenied;
}

// Whether an error at the swap may clear by itself: a lock, the network's moment, or access denied, which is what a
// program's image still mapped for a moment gives as well as a lock.
constexpr bool MayClearAtTheSwap(WinError error) {
  return IsLocked(error) || IsTransientNetworkError(error) || error == win_error::AccessDenied;
}

// Whether an error of making a file under a name says that something else holds the name already.
constexpr bool IsNameTaken(WinError error) {
  return error == win_error::FileAlreadyExists || error == win_error::AlreadyExists;
}

// Whether an error of asking for a file says that no file is there under that name: nothing there, no such
// folder or drive, a folder where the file was meant, a name that no file can have (too long, or not a name).
// Any other error of asking (no right to look, a share that refuses the user) says nothing of the file.
constexpr bool NamesNoFile(WinError error) {
  switch (error) {
    case win_error::FileNotFound:
    case win_error::PathNotFound:
    case win_error::Directory:
    case win_error::FilenameTooLong:
    case win_error::InvalidDrive:
    case win_error::InvalidName:
    case win_error::BadPathName:
      return true;
    default:
      return false;
  }
}

// Whether a copy that failed after the source was open failed on the new file: a lock on it (a scanner that opened
// our fresh copy without allowing writing), the disk, or the right to write it. A lock on a range of the source
// (LockViolation), the network under the source, and the rest belong to the source.
constexpr bool IsErrorOfTheNewFile(WinError error) {
  return error == win_error::SharingViolation || error == win_error::DiskFull ||
         error == win_error::HandleDiskFull || error == win_error::AccessDenied;
}

}  // namespace quiven
