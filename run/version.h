#pragma once

namespace corvex {

inline constexpr char kProgramVersion[] = "1.6";

}  // namespace corvex
