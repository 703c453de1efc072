# Input over the null input device and the host window: keyboard (DirectInput and the
# GetKeyboardState fall-back), joypads, the mouse's click log, the character queue and the IME.
kelvra_native_test(input_host_tests input/InputHostTests.cpp)
