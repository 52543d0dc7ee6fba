// The centre of the embedded Julia set found by deep_bench --find (the path of the search is in
// docs/deep.md): a view 1e-152 wide there needs about 1,000,000 iterations.
#pragma once

inline const char* const pszJuliaX =
    "-0xb."
    "e5f721ec5b5682e2c9c9788f5f36c4140a0f940fd27c6f29fd6681d0a51f188a01a571908b3f4257f7c91eb6c9f129"
    "8de73a1c38a36935b3228d096d53e18d9ac45591e8244c8p-4";
inline const char* const pszJuliaY =
    "0x2."
    "1bf57ab50e49cd538a99a1bea648ef154b58e8ec9ef174f59820c9bb747c256c9a2b523bd9c1fea64baca49314b330"
    "d557500f6acb89181bcb1a26c0c5f898be19a64f2074d78p-4";
