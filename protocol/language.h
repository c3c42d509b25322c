#pragma once

namespace plc {

// Languages of the string tables, numbered by their Windows language ids because stored
// settings and the tables themselves are keyed that way.
enum class Language { English = 1033, TraditionalChinese = 1028, SimplifiedChinese = 2052 };

} // namespace plc
