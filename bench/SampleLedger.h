#pragma once

#include "core/ledger/Records.h"

#include <cstdio>
#include <string>

// Record i of the benchmarks' sample ledgers: codes C0000000…, names and departments drawn from small sets (the
// filter name 压力 + department 车间 matches 13.3 %).
inline orvessa::MeterInput sampleRecord(int i) {
    static const char* names[] = {"压力表", "温度计", "流量计", "压力变送器", "万用表", "游标卡尺"};
    static const char* departments[] = {"动力车间", "质检部", "一车间", "仓库", "实验室"};
    orvessa::MeterInput m;
    m.name = std::string(names[i % 6]) + "-" + std::to_string(i);
    m.type = "指针式";
    m.model = "Y-" + std::to_string(100 + i % 50);
    char code[16];
    std::snprintf(code, sizeof code, "C%07d", i);
    m.code = code;
    m.precision_val = "1.6级";
    m.specification = "0-1.6MPa";
    m.department = departments[i % 5];
    m.location = std::to_string(i % 20) + "号库";
    m.cycle_days = 180 + i % 3 * 185;
    m.last_calibration_date = "2024-0" + std::to_string(1 + i % 9) + "-15";
    m.next_calibration_date = "2025-0" + std::to_string(1 + i % 9) + "-15";
    m.result = i % 7 ? "正常" : "偏差超限，已调整";
    m.conclusion = i % 11 ? "合格" : "不合格";
    return m;
}
