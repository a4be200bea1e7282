// What the exporting test module offers the module that depends on it.
#pragma once

extern "C" {
extern int modtest_export_value;
extern int modtest_export_calls;
int modtest_export_add(int a, int b);
}
