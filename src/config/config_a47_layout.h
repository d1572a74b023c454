// The 8192-byte configuration record of 1.12 A47, as moves from the 5282-byte record of 1.12 A46. One row per field
// (or run of equal fields) of the new record, in the new record's order. The four arrays that grow from 30 to 50
// entries and AttachPath are the two steps after the table.
#pragma once

#include <cstdint>

#include "config/config_file.h"
#include "lib/record_moves.h"

namespace kelvor {

inline constexpr MoveRow kA47Rows[] = {
    Raw(0, 0, 9),                         // 0: DataVersion, all nine bytes (the stamp writes them so)
    Raw(9, 9, 4),                         // 9
                                          // 13: 4 bytes, zero
    Raw(17, 17, 405),                     // 17: SystemPath, DataPath, 179, 260, ThemePath, unchanged
    Text(746, 80, 422, 80),               // 422
    Text(422, 80, 503, 80),               // 503
    Repeat(Text(584, 80, 584, 80), 2),    // 584: 2 x Str[80]
    Text(4646, 80, 746, 80),              // 746
    Text(908, 80, 827, 80),               // 827
                                          // 908: AttachPath, built after the table
    Text(989, 30, 989, 30),               // 989
                                          // 1020: Str[30], empty
    Text(1020, 30, 1051, 30),             // 1051
    Text(1051, 15, 1082, 25),             // 1082
    Text(1067, 15, 1108, 25),             // 1108
    Text(1083, 30, 1134, 30),             // 1134
    Raw(1114, 1165, 2),                   // 1165
    Text(1116, 20, 1167, 20),             // 1167
    Text(1158, 20, 1188, 20),             // 1188: ThemeName
    Raw(1179, 1209, 7),                   // 1209: 7 x uint8
    Text(1186, 30, 1216, 30),             // 1216
    Raw(4732, 1247, 1),                   // 1247
    Raw(4731, 1248, 1),                   // 1248
    Text(4504, 20, 1249, 20),             // 1249
    Raw(1217, 1270, 3),                   // 1270: 3 x uint8
    Raw(1220, 1273, 2),                   // 1273
    Raw(1222, 1275, 2),                   // 1275: 2 x uint8
    Text(1224, 20, 1277, 20),             // 1277
    Text(1245, 15, 1298, 25),             // 1298
    Repeat(Text(1261, 30, 1324, 30), 4),  // 1324: 4 x Str[30]
    Raw(4437, 1448, 1),                   // 1448
    Raw(4730, 1449, 1),                   // 1449
    Raw(4438, 1450, 1),                   // 1450
    Raw(4894, 1451, 1),                   // 1451
    Repeat(Text(1385, 60, 1452, 60), 8),  // 1452: 8 x Str[60]
    Raw(1873, 1940, 5),                   // 1940: 5 x uint8
    Raw(1878, 1945, 2),                   // 1945
    Text(1880, 15, 1947, 25),             // 1947
    Raw(1896, 1973, 1),                   // 1973
    Repeat(Raw(1897, 1974, 2), 2),        // 1974: 2 x 2 bytes
    Raw(1901, 1978, 2),                   // 1978: 2 x uint8
    Raw(4897, 1980, 1),                   // 1980
    Raw(4898, 1981, 2),                   // 1981
    Raw(1903, 1983, 24),                  // 1983: 24 x uint8
    Raw(4729, 2007, 1),                   // 2007
    Raw(4525, 2008, 1),                   // 2008
    Raw(1927, 2009, 170),                 // 2009: 10 x 17-byte entry, whole
    Raw(2097, 2179, 5),                   // 2179: 5 x uint8
    Text(2102, 50, 2184, 50),             // 2184
    Raw(2153, 2235, 3),                   // 2235: 3 x uint8
    Raw(4766, 2238, 1),                   // 2238
    Raw(2156, 2239, 5),                   // 2239: 5 x uint8
    Repeat(Text(2161, 30, 2244, 30), 3),  // 2244: 3 x Str[30]
    Text(4526, 30, 2337, 30),             // 2337
    Raw(4470, 2368, 1),                   // 2368
    Raw(4733, 2369, 2),                   // 2369: 2 x uint8
    Raw(4557, 2371, 1),                   // 2371
    Raw(4895, 2372, 1),                   // 2372
                                          // 2373 to 4572: the grown arrays, after the table
    Raw(2656, 4573, 140),                 // 4573: the four format blocks, whole
    Repeat(Raw(3846, 4713, 2), 2),        // 4713: 2 x 2 bytes
    Text(3850, 4, 4717, 4),               // 4717
    Text(3855, 8, 4722, 8),               // 4722
    Repeat(Text(3864, 80, 4731, 80), 3),  // 4731: 3 x Str[80]
    Text(503, 80, 4974, 80),              // 4974
    Text(4558, 80, 5055, 80),             // 5055
    Raw(4107, 5136, 5),                   // 5136: 5 x uint8
    Raw(4112, 5141, 2),                   // 5141
    Raw(4114, 5143, 1),                   // 5143
    Repeat(Raw(4115, 5144, 4), 2),        // 5144: 2 x 4 bytes
    Raw(4123, 5152, 6),                   // 5152: 6 x uint8
    Text(4129, 80, 5158, 80),             // 5158
    Repeat(Text(4210, 30, 5239, 30), 5),  // 5239: 5 x Str[30]
    Text(4439, 30, 5394, 30),             // 5394
    Raw(4727, 5425, 2),                   // 5425: 2 x uint8
    Text(4365, 25, 5427, 60),             // 5427
    Raw(4436, 5488, 1),                   // 5488
    Raw(4413, 5489, 1),                   // 5489
    Raw(4896, 5490, 1),                   // 5490
    Raw(4882, 5491, 1),                   // 5491
    Raw(4893, 5492, 1),                   // 5492
    Text(4767, 60, 5493, 60),             // 5493
    Text(4828, 30, 5554, 60),             // 5554
    Text(4859, 20, 5615, 128),            // 5615
    Raw(4880, 5744, 2),                   // 5744: 2 x uint8
    Raw(4883, 5746, 6),                   // 5746: 6 x uint8
    Raw(4889, 5752, 4),                   // 5752
                                          // 5756 to the end: zero
};

inline constexpr auto kA47Moves = MoveTable<kConfigRecordSize, kConfigA47Size, kA47Rows>();

// The arrays that grow from 30 entries to room for 50: the 30 old entries come first, the 20 new ones are zero.
inline constexpr uint32_t kA47GrownArrayRoom = 50;
inline constexpr MoveRow kA47GrownArrays[] = {
    Repeat(Raw(2316, 2373, 8), 30),        // 2373: 50 x 8-byte entry
    Repeat(Raw(2556, 2773, 1), 30),        // 2773: 50 x uint8
    Repeat(Text(2796, 8, 2823, 8), 30),    // 2823: 50 x Str[8]
    Repeat(Text(3066, 25, 3273, 25), 30),  // 3273: 50 x Str[25]
};

inline constexpr auto kA47GrownArrayMoves = MoveTable<kConfigRecordSize, kConfigA47Size, kA47GrownArrays>();

// AttachPath: SystemPath of the new record + "attach/".
inline constexpr uint32_t kA47SystemPath = 17;
inline constexpr uint32_t kA47AttachPath = 908;
inline constexpr uint32_t kA47PathCap = 80;

}  // namespace kelvor
