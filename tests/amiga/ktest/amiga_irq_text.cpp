// The text of /proc/interrupts as the Amiga set-up leaves it.
#include <tavek/irq.h>
#include <tavek/ktest.h>
#include <tavek/string.h>

// Reads the listing into one page and checks fragments of it: the returned length must match the
// text, the 23-character header must come first, and the final 16 characters must be the BAD line
// with its newline.
KTEST(amiga_irq, interrupts_text_after_boot) {
    static char page[4096];
    int len = irq_list_text(page);
    KT_EXPECT_EQ(len, int(strlen(page)));
    KT_EXPECT(!strncmp(page, "           CPU0       \n", 23));
    KT_EXPECT(strstr(page, "\n 24:          0  Amiga IPL Level     spurious int\n") != nullptr);
    KT_EXPECT(strstr(page, " Amiga IPL Level     int1 handler\n") != nullptr);
    KT_EXPECT(strstr(page, " Amiga IPL Level     CIAA handler\n") != nullptr);
    KT_EXPECT(strstr(page, " Amiga IPL Level     CIAB handler\n") != nullptr);
    KT_EXPECT(strstr(page, " Amiga IPL Level     int7 handler\n") != nullptr);
    KT_EXPECT(!strncmp(page + len - 16, "BAD: ", 5));
    KT_EXPECT_EQ(page[len - 1], '\n');
}
