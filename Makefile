# The commands users call. Everything builds into build/ through CMake.
BUILD ?= build
JOBS  ?= $(shell nproc)
# A build with nothing to do says nothing: no line per finished target.
CMAKE_FLAGS ?= -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_TARGET_MESSAGES=OFF

.PHONY: all build run test bench clean
# The first thing `make run` shows is the kernel's banner, not make's own chatter.
MAKEFLAGS += --no-print-directory

all: build

$(BUILD)/CMakeCache.txt:
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS)

build: $(BUILD)/CMakeCache.txt
	@cmake --build $(BUILD) -j $(JOBS) -- --no-print-directory

# Boots the default machine (A4000, 604e) with the root image, console on this terminal.
run: build
	@$(BUILD)/ruze -machine a4000 -kernel $(BUILD)/tavekimage \
	    $(if $(wildcard $(BUILD)/images/root.img),-initrd $(BUILD)/images/root.img) \
	    -append "$(or $(APPEND),console=ttyS0 root=/dev/ram0)" -serial stdio $(RUZE_ARGS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) $(if $(T),-R '$(T)')

bench: build
	@for b in bench/*; do [ -f "$$b" ] && [ -x "$$b" ] && { echo "== $$b"; BUILD=$(BUILD) "$$b" || exit 1; }; done; true

clean:
	rm -rf $(BUILD)
