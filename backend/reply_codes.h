#pragma once

// The "code" of every control-API reply; README.md lists them for people.
namespace ReplyCode {

inline constexpr int Success = 2000;

// Refusals of the request itself, sent with the HTTP status of the same number (code / 10).
inline constexpr int Malformed = 4000; // 400: unreadable HTTP, JSON or field type
inline constexpr int Unauthorized = 4010; // 401: control token missing or wrong
inline constexpr int Forbidden = 4030; // 403: Host not this service, or an Origin header
inline constexpr int NotFound = 4040; // 404: no such path
inline constexpr int MethodNotAllowed = 4050; // 405
inline constexpr int LengthRequired = 4110; // 411: chunked body
inline constexpr int TooLarge = 4130; // 413: body over 64 KiB
inline constexpr int UnsupportedMediaType = 4150; // 415: body not application/json
inline constexpr int HeadTooLarge = 4310; // 431: request head over 16 KiB
inline constexpr int VersionNotSupported = 5050; // 505

// Refusals of what was asked, sent with HTTP status 200.
inline constexpr int FieldMissing = 4001; // a field missing or empty
inline constexpr int FieldTooLong = 4002; // a field over 256 characters
inline constexpr int WrongPassword = 4011;
inline constexpr int TooManyAccounts = 4031; // a new account while the store is full
inline constexpr int HostNotRunning = 4041;
inline constexpr int OtherAccountRunning = 4091;
inline constexpr int StoreUnreadable = 5001;
inline constexpr int StoreUnwritable = 5002;
inline constexpr int TunnelUnavailable = 5003; // the tunnel cannot listen as configured

} // namespace ReplyCode
